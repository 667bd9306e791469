#include "adb/provision.h"

#include "adb/adb.h"
#include "core/paths.h"
#include "distribution/download.h"
#include "distribution/manifest.h"
#include "distribution/zip.h"
#include "steps.h"

namespace talvorn {

namespace {

// The bundle the work directory's adb comes from, and the folders a replacement passes
// through: the new bundle is unpacked whole into the incoming folder, the old one is moved
// into the outgoing folder, and the new one is renamed into place: that last rename is the
// commit. ".." names can never come out of an archive.
constexpr char kBundleDir[] = "platform-tools";
constexpr char kIncomingDir[] = "..platform-tools.new";
constexpr char kOutgoingDir[] = "..platform-tools.old";
// Where earlier versions unpacked, moving file by file: a bundle found beside it may be a mix.
constexpr char kEarlierStaging[] = "..unpacking";

}  // namespace

// Failures are not reported: the adb check that follows decides.
void recoverBundle(Fs& fs, const std::string& workDir) {
  const std::string bundle = joinPath(workDir, kBundleDir);
  const std::string outgoing = joinPath(workDir, kOutgoingDir);
  const std::string earlier = joinPath(workDir, kEarlierStaging);
  if (fs.statLink(outgoing).state == PathState::Exists) {
    if (fs.statLink(bundle).state == PathState::Missing)
      (void)fs.rename(outgoing, bundle);
    else
      (void)fs.removeTree(outgoing);
  }
  (void)fs.removeTree(joinPath(workDir, kIncomingDir));
  if (fs.statLink(joinPath(earlier, kBundleDir)).state == PathState::Exists) (void)fs.removeTree(bundle);
  (void)fs.removeTree(earlier);
}

Status installBundle(Fs& fs, const std::string& zipPath, const std::string& workDir) {
  const std::string incoming = joinPath(workDir, kIncomingDir);
  const std::string outgoing = joinPath(workDir, kOutgoingDir);
  const std::string bundle = joinPath(workDir, kBundleDir);
  const std::string fresh = joinPath(incoming, kBundleDir);
  auto fail = [&](Error err) -> Status {
    (void)fs.removeTree(incoming);
    return err;
  };
  // A link in the bundle's place is left alone: replacing it would hide where it points.
  if (fs.statLink(bundle).isLink)
    return Error(bundle + ": a link stands there, which extraction does not follow");
  if (Status err = extractZipFresh(fs, zipPath, incoming, workDir)) return err;
  if (!fs.stat(fresh).isDir) return fail(Error("压缩包中没有 " + std::string(kBundleDir) + " 文件夹"));
  if (Status err = fs.removeTree(outgoing)) return fail(std::move(*err));
  const bool hadOld = fs.statLink(bundle).state != PathState::Missing;
  // On Windows a running adb server holds its folder: the move fails and nothing changes.
  if (hadOld)
    if (Status err = fs.rename(bundle, outgoing)) return fail(std::move(*err));
  // The commit. Killed just before it, the next start puts the old bundle back.
  if (Status err = fs.rename(fresh, bundle)) {
    if (hadOld) (void)fs.rename(outgoing, bundle);
    return fail(std::move(*err));
  }
  (void)fs.removeTree(outgoing);
  (void)fs.removeTree(incoming);
  return std::nullopt;
}

Status stepAdb(Context& ctx) {
  Console& console = ctx.sys.console;
  const std::string& workDir = ctx.session.workDir;

  recoverBundle(ctx.sys.fs, workDir);

  ProcessResult version = ctx.sys.processes.run(adbPath(ctx), {"version"}, Capture::Apart);
  if (version.started && version.exitCode == 0) {
    console.write("    使用已缓存/系统 PATH 中的 adb\n");
    return std::nullopt;
  }
  // A port setting adb refuses fails every adb, a downloaded one too.
  if (Status refused = adbPortRefused(ctx, version.errorOutput)) return refused;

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
  const dlEntry& bundle = entry->second;
  if (Status err = downloadWithVerify(ctx, deadline, bundle.URL, bundle.Sha256, zipPath, bundle.Size))
    return err;
  if (Status err = installBundle(ctx.sys.fs, zipPath, workDir))
    return Error::wrap("解压失败: ", std::move(*err));
  console.write("    adb 就绪\n");
  return std::nullopt;
}

}  // namespace talvorn
