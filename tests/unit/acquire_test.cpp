// The adb provisioning and APK steps over the fake HTTPS client, with the real file system
// in a temp dir.

#include <gtest/gtest.h>
#include <zip.h>

#include <cctype>

#include "core/sha256.h"
#include "core/text.h"
#include "distribution/manifest.h"
#include "fakes.h"
#include "routes.h"
#include "steps.h"

namespace talvorn {
namespace {

using testing::exited;
using testing::answer;
using testing::readAll;
using testing::TempDir;
using testing::writeFile;
using testing::World;

std::string sha(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A zip holding platform-tools/adb, built with libzip in `dir`.
std::string platformToolsZip(const TempDir& dir) {
  std::string path = dir / "bundle.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  static const char kAdb[] = "#!/bin/sh\nexit 0\n";
  zip_dir_add(z, "platform-tools/", ZIP_FL_ENC_UTF_8);
  zip_int64_t i = zip_file_add(z, "platform-tools/adb", zip_source_buffer(z, kAdb, sizeof kAdb - 1, 0),
                               ZIP_FL_ENC_UTF_8);
  zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
  zip_close(z);
  return readAll(path);
}

constexpr char kManifestUrl[] = "https://dl.talvorn.com/assets/manifest.json";
constexpr char kZipUrl[] = "https://dl.talvorn.com/assets/pt.zip";
constexpr char kApkUrl[] = "https://dl.talvorn.com/assets/talvorn.apk";

std::string manifestWith(const std::string& key, const std::string& url, const std::string& digest,
                         int64_t versionCode = 0) {
  return R"({"files":{")" + key + R"(":{"url":")" + url + R"(","sha256":")" + digest +
         R"(","versionCode":)" + std::to_string(versionCode) + "}}}";
}

struct AdbStepWorld : World {
  TempDir tmp;
  AdbStepWorld(int versionExit) {
    ctx.session.workDir = tmp.path();
    processes.handler = [versionExit](const testing::ProcessCall&) { return exited(versionExit); };
  }
};

TEST(StepAdb, WorkingAdbNeedsNoNetwork) {
  AdbStepWorld w(0);
  EXPECT_FALSE(stepAdb(w.ctx));
  EXPECT_EQ(w.console.out, "    使用已缓存/系统 PATH 中的 adb\n");
  ASSERT_EQ(w.processes.calls.size(), 1u);
  EXPECT_EQ(w.processes.calls[0].args, std::vector<std::string>{"version"});
  EXPECT_TRUE(w.http.requests.empty());
}

TEST(StepAdb, DownloadsVerifiesAndUnpacksUnderOneDeadline) {
  AdbStepWorld w(1);
  std::string zip = platformToolsZip(w.tmp);
  w.http.routes[kManifestUrl] = answer(200, manifestWith("platform-tools-linux-amd64.zip", kZipUrl, sha(zip)));
  w.http.routes[kZipUrl] = answer(200, zip);
  EXPECT_FALSE(stepAdb(w.ctx));
  EXPECT_EQ(w.console.out, std::string("    本地无 adb，从官网下载 platform-tools ...\n") +
                               "    下载 " + kZipUrl + "\n    adb 就绪\n");
  EXPECT_EQ(readAll(w.tmp / "platform-tools.zip"), zip);
  EXPECT_EQ(readAll(w.tmp / "platform-tools/adb"), "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(w.http.deadlines.size(), 2u);
  EXPECT_EQ(w.http.deadlines[0], w.http.deadlines[1]);
  EXPECT_EQ(w.http.deadlines[0] - w.clock.now(), std::chrono::seconds(600));
}

TEST(StepAdb, Failures) {
  struct Case {
    const char* name;
    std::string manifest;  // empty: unreachable
    std::string zipBody;
    std::string want;      // error text; "$W" stands for the work directory
    bool downloaded;
  } cases[] = {
      {"offline", "", "", "获取下载清单失败: dial tcp: lookup failed: no such host（离线场景：请手动将 platform-tools 解压到 $W 或放入 PATH）", false},
      {"no key for this platform", manifestWith("platform-tools-windows-amd64.zip", kZipUrl, sha("x")), "x",
       "清单中无对应平台的 platform-tools", false},
      {"digest mismatch", manifestWith("platform-tools-linux-amd64.zip", kZipUrl, sha("other")), "x",
       "SHA256 校验失败（可能被篡改或下载不完整）", false},
      {"not a zip", manifestWith("platform-tools-linux-amd64.zip", kZipUrl, sha("not a zip")), "not a zip",
       "解压失败: ", true},
  };
  for (const Case& c : cases) {
    AdbStepWorld w(1);
    if (!c.manifest.empty()) w.http.routes[kManifestUrl] = answer(200, c.manifest);
    w.http.routes[kZipUrl] = answer(200, c.zipBody);
    Status err = stepAdb(w.ctx);
    ASSERT_TRUE(err) << c.name;
    std::string want = c.want;
    if (auto p = want.find("$W"); p != std::string::npos) want.replace(p, 2, w.tmp.path());
    if (want.ends_with(": ")) {
      EXPECT_TRUE(err->message().starts_with(want)) << c.name << ": " << err->message();
      EXPECT_NE(err->cause(), nullptr);
    } else {
      EXPECT_EQ(err->message(), want) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(w.tmp / "platform-tools.zip"), c.downloaded) << c.name;
    EXPECT_FALSE(std::filesystem::exists(w.tmp / "platform-tools")) << c.name;
  }
}

struct ApkWorld : World {
  TempDir tmp;
  std::filesystem::path oldCwd = std::filesystem::current_path();
  ApkWorld() {
    std::filesystem::create_directory(tmp / "work");
    std::filesystem::create_directory(tmp / "cwd");
    std::filesystem::current_path(tmp / "cwd");  // the local fallback is looked up here
    ctx.session.workDir = tmp / "work";
  }
  ~ApkWorld() { std::filesystem::current_path(oldCwd); }
  std::string cache() const { return tmp / "work/talvorn.apk"; }
};

TEST(StepApk, OfflineFallbacks) {
  struct Case {
    bool cached, local, manifestHttpError;
    std::string wantPath, wantLine, wantError;
  } cases[] = {
      {true, true, false, "$C", "    无法访问官网，使用本地缓存 APK（版本未知）\n", ""},
      {false, true, false, "talvorn.apk", "    无法访问官网，使用同目录 APK（版本未知）\n", ""},
      {true, false, true, "$C", "    无法访问官网，使用本地缓存 APK（版本未知）\n", ""},
      {false, false, false, "", "", "获取下载清单失败: dial tcp: lookup failed: no such host"},
  };
  for (const Case& c : cases) {
    ApkWorld w;
    if (c.cached) writeFile(w.cache(), "cached");
    if (c.local) writeFile("talvorn.apk", "local");
    if (c.manifestHttpError) w.http.routes[kManifestUrl] = answer(500, "oops");
    Status err = stepApk(w.ctx);
    EXPECT_EQ(err ? err->message() : "", c.wantError);
    EXPECT_EQ(w.ctx.session.apkPath, c.wantPath == "$C" ? w.cache() : c.wantPath);
    EXPECT_EQ(w.ctx.session.apkVer, 0);
    EXPECT_EQ(w.console.out, c.wantLine);
  }
}

TEST(StepApk, ManifestWithoutEntryFailsEvenWithCache) {
  ApkWorld w;
  writeFile(w.cache(), "cached");
  w.http.routes[kManifestUrl] = answer(200, "{}");
  Status err = stepApk(w.ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "清单中无 APK 条目");
  EXPECT_EQ(w.ctx.session.apkPath, "");
}

TEST(StepApk, CurrentCacheIsReusedWithUpperCaseDigest) {
  ApkWorld w;
  writeFile(w.cache(), "apk v7");
  w.http.routes[kManifestUrl] = answer(200, manifestWith("talvorn.apk", kApkUrl, upper(sha("apk v7")), 7));
  EXPECT_FALSE(stepApk(w.ctx));
  EXPECT_EQ(w.console.out, "    本地 APK 缓存已是官网最新版\n");
  EXPECT_EQ(w.ctx.session.apkPath, w.cache());
  EXPECT_EQ(w.ctx.session.apkVer, 7);
  EXPECT_EQ(w.http.requests, std::vector<std::string>{kManifestUrl});
}

TEST(StepApk, StaleCacheIsReplacedByAVerifiedDownload) {
  ApkWorld w;
  writeFile(w.cache(), "apk v6");
  w.http.routes[kManifestUrl] = answer(200, manifestWith("talvorn.apk", kApkUrl, sha("apk v7"), 7));
  w.http.routes[kApkUrl] = answer(200, "apk v7");
  EXPECT_FALSE(stepApk(w.ctx));
  EXPECT_EQ(w.console.out, std::string("    下载 ") + kApkUrl + "\n");
  EXPECT_EQ(readAll(w.cache()), "apk v7");
  EXPECT_EQ(w.ctx.session.apkPath, w.cache());
  EXPECT_EQ(w.http.deadlines[0], w.http.deadlines[1]);
}

TEST(StepApk, FailedDownloadKeepsOldCacheButRecordsVersion) {
  ApkWorld w;
  writeFile(w.cache(), "apk v6");
  w.http.routes[kManifestUrl] = answer(200, manifestWith("talvorn.apk", kApkUrl, sha("apk v7"), 7));
  w.http.routes[kApkUrl] = answer(200, "tampered");
  Status err = stepApk(w.ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "SHA256 校验失败（可能被篡改或下载不完整）");
  EXPECT_EQ(w.ctx.session.apkVer, 7);
  EXPECT_EQ(w.ctx.session.apkPath, "");
  EXPECT_EQ(readAll(w.cache()), "apk v6");
}

}  // namespace
}  // namespace talvorn
