/*
 * Settles which APK the install step uses and records its path in the session. Without a manifest
 * a local copy serves, the work directory's before the one in the current directory, and apkVer is
 * left as it was. With a manifest, a cached file with the listed SHA-256 is reused; otherwise the
 * APK is downloaded.
 */
#include "core/paths.h"
#include "core/text.h"
#include "distribution/download.h"
#include "distribution/manifest.h"
#include "steps.h"

namespace talvorn {

namespace {

constexpr char kApkName[] = "talvorn.apk";  // cache file, manifest key and local fallback

}  // namespace

Status stepApk(Context& ctx) {
  Console& console = ctx.sys.console;
  Fs& fs = ctx.sys.fs;
  Session& session = ctx.session;
  const std::string apkLocal = joinPath(session.workDir, kApkName);

  // One deadline covers both manifest and APK, so a slow manifest leaves less time for the
  // download.
  const TimePoint deadline = ctx.sys.clock.now() + kDownloadBudget;
  dlManifest manifest;
  if (Status err = fetchManifest(ctx, deadline, manifest)) {
    // Offline: any copy we have beats none, though its version is unknown.
    if (fs.stat(apkLocal).state == PathState::Exists) {
      console.write("    无法访问官网，使用本地缓存 APK（版本未知）\n");
      session.apkPath = apkLocal;
      return std::nullopt;
    }
    if (fs.stat(kApkName).state == PathState::Exists) {
      console.write("    无法访问官网，使用同目录 APK（版本未知）\n");
      session.apkPath = kApkName;
      return std::nullopt;
    }
    return Error::wrap("获取下载清单失败: ", std::move(*err));
  }

  auto it = manifest.Files.find(kApkName);
  if (it == manifest.Files.end()) return Error("清单中无 APK 条目");
  const dlEntry& entry = it->second;
  session.apkVer = entry.VersionCode;

  std::optional<std::string> cached = fileSha256(fs, apkLocal);
  // An empty hash in the manifest cannot confirm the cache, so the download runs.
  if (cached && !entry.Sha256.empty() && *cached == asciiLower(entry.Sha256)) {
    console.write("    本地 APK 缓存已是官网最新版\n");
    session.apkPath = apkLocal;
    return std::nullopt;
  }

  if (Status err = downloadWithVerify(ctx, deadline, entry.URL, entry.Sha256, apkLocal)) return err;
  session.apkPath = apkLocal;
  return std::nullopt;
}

}  // namespace talvorn
