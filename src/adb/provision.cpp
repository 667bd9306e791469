#include "adb/adb.h"
#include "core/paths.h"
#include "distribution/download.h"
#include "distribution/manifest.h"
#include "distribution/zip.h"
#include "steps.h"

namespace talvorn {

Status stepAdb(Context& ctx) {
  Console& console = ctx.sys.console;
  const std::string& workDir = ctx.session.workDir;

  ProcessResult version = ctx.sys.processes.run(adbPath(ctx), {"version"}, Capture::Stdout);
  if (version.started && version.exitCode == 0) {
    console.write("    使用已缓存/系统 PATH 中的 adb\n");
    return std::nullopt;
  }

  console.write("    本地无 adb，从官网下载 platform-tools ...\n");
  // One budget for the manifest and the download together; extraction is not bounded.
  const TimePoint deadline = ctx.sys.clock.now() + kDownloadBudget;
  dlManifest manifest;
  if (Status err = fetchManifest(ctx, deadline, manifest)) {
    return Error::wrap("获取下载清单失败: ", std::move(*err),
                       "（离线场景：请手动将 platform-tools 解压到 " + workDir + " 或放入 PATH）");
  }
  auto entry = manifest.Files.find(ctx.sys.platform.platformToolsKey);
  if (entry == manifest.Files.end()) return Error("清单中无对应平台的 platform-tools");

  const std::string zipPath = joinPath(workDir, "platform-tools.zip");
  if (Status err = downloadWithVerify(ctx, deadline, entry->second.URL, entry->second.Sha256, zipPath))
    return err;
  if (Status err = extractZip(ctx.sys.fs, zipPath, workDir))
    return Error::wrap("解压失败: ", std::move(*err));
  console.write("    adb 就绪\n");
  return std::nullopt;
}

}  // namespace talvorn
