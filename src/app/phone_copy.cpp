#include "app/phone_copy.h"

#include <atomic>

#include "adb/adb.h"
#include "app/apk_trust.h"
#include "app/app_ids.h"
#include "core/paths.h"
#include "core/text.h"

namespace talvorn {

namespace {

constexpr char kUninstallFirst[] =
    "在手机上卸载该应用（设置 → 应用 → Talvorn → 卸载），然后重新运行本助手";

Diagnosis foreign(std::string why) {
  return Diagnosis{Refusal::ForeignApp,
                   "手机上已装有一个冒用 Talvorn 包名的应用（" + std::move(why) +
                       "），不能让它成为设备所有者",
                   kUninstallFirst, "冒用包名的应用", "", false};
}

Diagnosis unreadable(std::string why) {
  return Diagnosis{Refusal::PhoneCopyUnreadable,
                   "无法读取手机上已安装的 Talvorn 来核对签名（" + std::move(why) + "）",
                   std::string("检查 USB 连接后重试；仍不行就") + kUninstallFirst,
                   "无法核对手机上的应用", "", false};
}

bool plainPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  return printable(path) == path;
}

}  // namespace

std::string installedApkPath(std::string_view pmPath) {
  std::string first;
  for (std::string_view line : splitLines(pmPath)) {
    line = trimSpace(line);
    if (!line.starts_with("package:")) continue;
    std::string_view path = line.substr(8);
    if (!plainPath(path)) continue;
    if (path.ends_with("/base.apk")) return std::string(path);
    if (first.empty()) first = path;
  }
  return first;
}

std::optional<Diagnosis> phoneCopyProblem(Context& ctx, const std::string& serial) {
  const Session& session = ctx.session;
  if (session.apkSigners.empty() && session.pinnedSigners.empty()) return std::nullopt;

  ShellAnswer listed = adbShellWhy(ctx, serial, std::string("pm path ") + kAppPackage, kReadCopy);
  if (listed.why) return unreadable(listed.why->brief);
  const std::string remote = installedApkPath(listed.text);
  if (remote.empty()) return unreadable("pm path 没有给出安装位置");

  // Several phones of a batch may be read at once: each gets a name of its own.
  static std::atomic<unsigned> next{0};
  const std::string local =
      joinPath(session.workDir, "phone-copy-" + std::to_string(next++) + ".apk");
  Fs& fs = ctx.sys.fs;
  (void)fs.removeFile(local);  // a leftover (or a link planted there) is not written through
  RunOptions pull;
  pull.purpose = kReadCopy;
  ProcessResult pulled = ctx.sys.processes.run(adbPath(ctx), {"-s", serial, "pull", remote, local},
                                               Capture::StdoutAndStderr, pull);
  std::optional<Diagnosis> problem;
  ApkFacts facts;
  if (!pulled.started || pulled.exitCode != 0) {
    problem = unreadable("adb pull 失败：" + shownValue(trimSpace(pulled.output)));
  } else if (Status bad = inspectApk(fs, local, facts)) {
    problem = foreign(bad->message());
  } else if (!session.pinnedSigners.empty()) {
    if (Status refused = acceptSigners(facts, session.pinnedSigners)) problem = foreign(refused->message());
  } else if (facts.signers != session.apkSigners) {
    problem = foreign(facts.signers.empty() ? "它没有 v2/v3 签名"
                                            : "签名证书 SHA-256：" + facts.signers.front() + "，与官方 APK 不同");
  } else if (facts.olderSigners != session.apkOlderSigners) {
    problem = foreign("它的 v2 签名与官方 APK 不同，旧版安卓系统会按 v2 签名认定它的来源");
  }
  (void)fs.removeFile(local);
  return problem;
}

}  // namespace talvorn
