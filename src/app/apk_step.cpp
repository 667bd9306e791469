#include "app/apk_trust.h"
#include "core/paths.h"
#include "core/text.h"
#include "distribution/download.h"
#include "distribution/manifest.h"
#include "steps.h"

namespace talvorn {

namespace {

constexpr char kApkName[] = "talvorn.apk";  // cache file, manifest key and local fallback

// Takes the APK at `path`, whose reading found `facts` and passed the checks, as the one to
// install.
void take(Session& session, const std::string& path, const ApkFacts& facts) {
  session.apkPath = path;
  session.apkSha256 = facts.sha256;
  session.apkSigners = facts.signers;
  session.apkOlderSigners = facts.olderSigners;
}

// Takes the APK at `path` once it passed checkApk against `wantSha`.
Status accept(Context& ctx, const std::string& path, const std::string& wantSha) {
  ApkFacts facts;
  if (Status err = checkApk(ctx, path, wantSha, facts)) return err;
  take(ctx.session, path, facts);
  return std::nullopt;
}

}  // namespace

Status stepApk(Context& ctx) {
  Console& console = ctx.sys.console;
  Fs& fs = ctx.sys.fs;
  Session& session = ctx.session;
  const std::string apkLocal = joinPath(session.workDir, kApkName);

  const TimePoint deadline = ctx.sys.clock.now() + kDownloadBudget;
  dlManifest manifest;
  if (Status err = fetchManifest(ctx, deadline, manifest)) {
    // Offline: any copy we have beats none, though its version is unknown; but its signature
    // must hold (and, in a build with pinned signers, its signer must be one of them).
    struct Offline {
      std::string path;
      const char* line;
    };
    const Offline copies[] = {{apkLocal, "    无法访问官网，使用本地缓存 APK（版本未知）\n"},
                              {kApkName, "    无法访问官网，使用同目录 APK（版本未知）\n"}};
    Status refused;
    for (const Offline& copy : copies) {
      if (fs.stat(copy.path).state != PathState::Exists) continue;
      Status checked = accept(ctx, copy.path, "");
      if (!checked) {
        console.write(copy.line);
        return std::nullopt;
      }
      if (!refused) refused = Error::wrap("本地 APK 未通过校验（" + copy.path + "）: ", std::move(*checked));
    }
    if (refused) return Error::wrap("获取下载清单失败: " + err->message() + "；", std::move(*refused));
    return Error::wrap("获取下载清单失败: ", std::move(*err));
  }

  auto it = manifest.Files.find(kApkName);
  if (it == manifest.Files.end()) return Error("清单中无 APK 条目");
  const dlEntry& entry = it->second;
  session.apkVer = entry.VersionCode;
  const std::string wantSha = asciiLower(entry.Sha256);

  // A cache whose signature does not verify is downloaded again like a stale one.
  ApkFacts cached;
  if (!wantSha.empty() && fs.stat(apkLocal).state == PathState::Exists &&
      !inspectApk(fs, apkLocal, cached) && cached.sha256 == wantSha) {
    if (Status err = acceptSigners(cached, session.pinnedSigners))
      return Error::wrap("APK 校验失败: ", std::move(*err));
    take(session, apkLocal, cached);
    console.write("    本地 APK 缓存已是官网最新版\n");
    return std::nullopt;
  }

  if (Status err = downloadWithVerify(ctx, deadline, entry.URL, entry.Sha256, apkLocal, entry.Size))
    return err;
  // The digest was taken from the stream; the file is read again so that what is accepted is
  // what lies on disk, and its signature is checked.
  if (Status err = accept(ctx, apkLocal, wantSha)) return Error::wrap("APK 校验失败: ", std::move(*err));
  return std::nullopt;
}

}  // namespace talvorn
