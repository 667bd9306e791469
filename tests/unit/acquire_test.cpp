// The adb provisioning and APK steps over the fake HTTPS client, with the real file system
// in a temp dir.

#include <gtest/gtest.h>
#include <zip.h>

#include <cctype>
#include <iostream>
#include <map>

#include "adb/provision.h"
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
using testing::exists;
using testing::readAll;
using testing::TempDir;
using testing::writeFile;
using testing::World;

std::string sha(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

// The cast to unsigned char matters because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A zip holding platform-tools/adb, built with libzip in `dir`.
std::string platformToolsZip(const TempDir& dir) {
  // The name differs from "platform-tools.zip", the archive the step keeps, so a test that checks
  // the download is not reading this file by mistake.
  std::string path = dir / "bundle.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // libzip does not copy a source buffer and reads it only in zip_close, so the data has to live
  // until then; the final 0 in zip_source_buffer says libzip must not free it. "sizeof kAdb - 1"
  // leaves out the terminating NUL.
  static const char kAdb[] = "#!/bin/sh\nexit 0\n";
  zip_dir_add(z, "platform-tools/", ZIP_FL_ENC_UTF_8);
  zip_int64_t i = zip_file_add(z, "platform-tools/adb", zip_source_buffer(z, kAdb, sizeof kAdb - 1, 0),
                               ZIP_FL_ENC_UTF_8);
  // For Unix entries the upper 16 bits of the attributes hold the file mode, hence the shift:
  // 0100755 is a regular file that everyone may read and execute and its owner may write.
  zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
  // The archive is written to disk only here, so reading it back has to come after.
  zip_close(z);
  return readAll(path);
}

constexpr char kManifestUrl[] = "https://dl.talvorn.com/assets/manifest.json";
constexpr char kZipUrl[] = "https://dl.talvorn.com/assets/pt.zip";
constexpr char kApkUrl[] = "https://dl.talvorn.com/assets/talvorn.apk";

// Plain concatenation without JSON escaping, so no argument may contain a quote or a backslash.
// Key "talvorn.apk" with version 7 gives
// {"files":{"talvorn.apk":{"url":"...","sha256":"...","versionCode":7}}}.
std::string manifestWith(const std::string& key, const std::string& url, const std::string& digest,
                         int64_t versionCode = 0) {
  return R"({"files":{")" + key + R"(":{"url":")" + url + R"(","sha256":")" + digest +
         R"(","versionCode":)" + std::to_string(versionCode) + "}}}";
}

// Every process run in this world exits with versionExit: 0 plays a working adb, 1 one that is
// absent or broken. Each world has its own temp dir as work directory, so no bundle carries over
// between cases.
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
  // The fake clock has not moved since the step began, so the difference is the full allowance.
  // Equal deadlines show that the archive gets what the manifest request left over, not a fresh
  // 600 seconds.
  EXPECT_EQ(w.http.deadlines[0] - w.clock.now(), std::chrono::seconds(600));
}

// Each row stops the step one stage later: no manifest, no matching key, a digest that does not
// fit the body "x", and a body whose digest fits but which cannot be unpacked.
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
    // With no route set for the manifest, the fake client answers with the "no such host" error
    // that the offline row expects.
    if (!c.manifest.empty()) w.http.routes[kManifestUrl] = answer(200, c.manifest);
    w.http.routes[kZipUrl] = answer(200, c.zipBody);
    Status err = stepAdb(w.ctx);
    ASSERT_TRUE(err) << c.name;
    std::string want = c.want;
    if (auto p = want.find("$W"); p != std::string::npos) want.replace(p, 2, w.tmp.path());
    // An expected text ending in ": " is only a prefix, because the unpacking error adds its own
    // detail. That detail must also be reachable as the cause.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(err->message().starts_with(want)) << c.name << ": " << err->message();
      EXPECT_NE(err->cause(), nullptr);
    } else {
      EXPECT_EQ(err->message(), want) << c.name;
    }
    // The archive may lie under its final name only once its digest has matched, so the mismatch
    // row expects no file while the "not a zip" row expects one.
    EXPECT_EQ(std::filesystem::exists(w.tmp / "platform-tools.zip"), c.downloaded) << c.name;
    EXPECT_FALSE(std::filesystem::exists(w.tmp / "platform-tools")) << c.name;
  }
}

// A run killed at some point: thrown by the file system once `budget` operations (a write
// counts as one) have been made, and caught by the test.
struct Killed {};

// Each override calls tick() before it forwards, the comma operator fixing that order, so the
// operation that meets the budget is never carried out. A budget of n therefore leaves exactly n
// counted operations done.
class StopsAfter : public testing::ForwardingFs {
 public:
  StopsAfter(Fs& real, long budget) : ForwardingFs(real), budget_(budget) {}
  long used = 0;

  PathInfo stat(const std::string& p) override { return tick(), real_.stat(p); }
  PathInfo statLink(const std::string& p) override { return tick(), real_.statLink(p); }
  Status createDirectories(const std::string& p) override { return tick(), real_.createDirectories(p); }
  Status rename(const std::string& a, const std::string& b) override { return tick(), real_.rename(a, b); }
  Status removeFile(const std::string& p) override { return tick(), real_.removeFile(p); }
  Status removeTree(const std::string& p) override { return tick(), real_.removeTree(p); }
  Status checkWritable(const std::string& p) override { return tick(), real_.checkWritable(p); }
  Status createFile(const std::string& p, unsigned perm, bool rw, CreateMode mode,
                    std::unique_ptr<WritableFile>& out) override {
    tick();
    // Wraps the real file so that each write is a kill point of its own, which allows a run to die
    // with a file half written. It keeps a plain pointer to the StopsAfter, which must outlive the
    // file.
    struct Counted : WritableFile {
      std::unique_ptr<WritableFile> inner;
      StopsAfter* fs = nullptr;
      Status write(std::string_view data) override { return fs->tick(), inner->write(data); }
    };
    auto f = std::make_unique<Counted>();
    f->fs = this;
    if (Status err = real_.createFile(p, perm, rw, mode, f->inner)) return err;
    out = std::move(f);
    return std::nullopt;
  }

  void tick() {
    // The old value is compared, so with budget 2 the calls that see 0 and 1 pass and the third
    // throws, leaving used at 3. The test is for equality, so it throws once at most and calls
    // made during unwinding pass. A budget of -1 is never met, because used starts at 0.
    if (used++ == budget_) throw Killed{};
  }

 private:
  long budget_;  // -1: never
};

// Every file under `dir` with its content, "name/" for folders.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // With the error_code overload a missing folder yields the end iterator instead of an exception,
  // so the snapshot of a bundle that is not there is an empty map.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    files[it->is_directory() ? rel + "/" : rel] = it->is_directory() ? "" : readAll(it->path());
  }
  return files;
}

// A run killed after each single file operation of replacing the bundle (download, unpacking,
// the swap), for every point in turn: the next start must find the old bundle whole or the
// new one whole, never a mix, and nothing of the replacement left; and the run after that
// can replace it again.
TEST(StepAdb, KilledAnywhereWhileReplacingTheBundleLeavesOneWholeBundle) {
  // The archives are built outside the work directories, since the test later checks those for
  // leftovers.
  TempDir zips;
  auto bundleZip = [&](const std::string& name, const std::map<std::string, std::string>& files) {
    std::string path = zips / name;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // The loop variables refer into the caller's map, so the buffers handed to libzip stay valid
    // until zip_close reads them.
    for (const auto& [file, data] : files) {
      zip_int64_t i = zip_file_add(z, file.c_str(), zip_source_buffer(z, data.data(), data.size(), 0),
                                   ZIP_FL_ENC_UTF_8);
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
    }
    zip_close(z);
    return readAll(path);
  };
  // The two bundles share adb, a.so and b.so with different content, while c.so and fastboot are
  // only in the old one and d.so and sqlite3 only in the new. A mix thus shows up as wrong content
  // or as a missing or surplus name.
  std::map<std::string, std::string> oldFiles, newFiles;
  for (const char* f : {"adb", "lib/a.so", "lib/b.so", "lib/c.so", "fastboot"})
    oldFiles[std::string("platform-tools/") + f] = std::string("old ") + f;
  for (const char* f : {"adb", "lib/a.so", "lib/b.so", "lib/d.so", "sqlite3"})
    newFiles[std::string("platform-tools/") + f] = std::string("new ") + f + std::string(70000, 'n');
  const std::string oldZip = bundleZip("old.zip", oldFiles), newZip = bundleZip("new.zip", newFiles);

  // Each world starts with the old bundle in place, put there by a whole run.
  auto oldBundleIn = [&](const TempDir& tmp) {
    World w;
    w.ctx.session.workDir = tmp.path();
    w.processes.handler = [](const testing::ProcessCall&) { return exited(1); };
    w.http.routes[kManifestUrl] = answer(200, manifestWith("platform-tools-linux-amd64.zip", kZipUrl, sha(oldZip)));
    w.http.routes[kZipUrl] = answer(200, oldZip);
    EXPECT_FALSE(stepAdb(w.ctx));
  };
  // Runs the replacement over the fakes of a fresh World with only the file system swapped for the
  // counting one. It returns the number of counted operations attempted, including the one that
  // threw.
  auto killedAt = [&](const TempDir& tmp, long budget) {
    World w;
    StopsAfter fs(*w.fs, budget);
    Context ctx{System{w.console, w.processes, w.http, fs, w.clock, w.env, w.elevation, w.ports}, Session{}};
    ctx.session.workDir = tmp.path();
    w.processes.handler = [](const testing::ProcessCall&) { return exited(1); };  // adb broken
    w.http.routes[kManifestUrl] = answer(200, manifestWith("platform-tools-linux-amd64.zip", kZipUrl, sha(newZip)));
    w.http.routes[kZipUrl] = answer(200, newZip);
    // A run that gets to the end must succeed; one that is killed skips the expectation, and the
    // state it left in tmp is what the caller examines.
    try {
      EXPECT_FALSE(stepAdb(ctx));
    } catch (const Killed&) {
    }
    return fs.used;
  };

  TempDir whole;
  oldBundleIn(whole);
  const std::map<std::string, std::string> oldTree = snapshot(whole / "platform-tools");
  // An unlimited run measures how many kill points there are. It replaces the bundle in the same
  // folder, so the old tree has to be recorded before it and the new tree after it.
  const long points = killedAt(whole, -1);
  const std::map<std::string, std::string> newTree = snapshot(whole / "platform-tools");
  ASSERT_EQ(newTree.count("adb"), 1u);
  // Were the two trees equal, every later comparison would hold for both and prove nothing.
  ASSERT_NE(oldTree, newTree);

  int olds = 0, news = 0;
  for (long n = 0; n < points; ++n) {
    TempDir tmp;
    oldBundleIn(tmp);
    killedAt(tmp, n);
    // The next start: the adb there answers, so the bundle is trusted as it is found.
    World next;
    next.ctx.session.workDir = tmp.path();
    next.processes.handler = [](const testing::ProcessCall&) { return exited(0); };
    EXPECT_FALSE(stepAdb(next.ctx));
    std::map<std::string, std::string> found = snapshot(tmp / "platform-tools");
    EXPECT_TRUE(found == oldTree || found == newTree) << "killed after " << n << " operations: a mix";
    olds += found == oldTree;
    news += found == newTree;
    std::map<std::string, std::string> top = snapshot(tmp.path());
    // rfind with position 0 is a starts-with test: the bundle folder and "platform-tools.zip" may
    // stay, while a leftover such as "..unpacking/" fails.
    for (const auto& [name, data] : top)
      EXPECT_EQ(name.rfind("platform-tools", 0), 0u)
          << "killed after " << n << ": " << name << " left";
    // And the run after it replaces the bundle in one go.
    std::filesystem::remove(tmp / "platform-tools.zip");
    // The adb in this run is broken again, which forces a full replacement from whichever bundle
    // survived.
    killedAt(tmp, -1);
    EXPECT_EQ(snapshot(tmp / "platform-tools"), newTree) << "killed after " << n;
  }
  // The trees differ, so each kill point adds one to at most one counter, and the sum reaches
  // points only if no run left a mix. Both counters must also be above zero, or the kills never
  // fell on both sides of the swap.
  EXPECT_EQ(olds + news, points);
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  std::cout << "[ figures  ] " << points << " kill points, " << olds << " old bundle, " << news
            << " new bundle, " << points - olds - news << " mixes\n";
}

// A commit rename that fails (a disk error, a virus scanner holding the new folder) puts the
// old bundle back at once, before the error is returned: no later start is needed for it.
class CommitFails : public testing::ForwardingFs {
 public:
  CommitFails(Fs& real, std::string bundle) : ForwardingFs(real), bundle_(std::move(bundle)) {}
  Status rename(const std::string& from, const std::string& to) override {
    if (to == bundle_ && from.find("..platform-tools.new") != std::string::npos)
      return Error("rename " + from + " " + to + ": Input/output error");
    return real_.rename(from, to);
  }

 private:
  std::string bundle_;
};

TEST(StepAdb, FailedCommitPutsTheOldBundleBackAtOnce) {
  TempDir tmp;
  const std::string zipPath = tmp / "new.zip";
  int code = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  const std::string data = "new adb";
  ASSERT_GE(zip_file_add(z, "platform-tools/adb", zip_source_buffer(z, data.data(), data.size(), 0), 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  const std::string work = tmp / "work";
  std::filesystem::create_directories(work + "/platform-tools");
  writeFile(work + "/platform-tools/adb", "old adb");

  std::unique_ptr<Fs> real = makeFs();
  CommitFails fs(*real, work + "/platform-tools");
  Status err = installBundle(fs, zipPath, work);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("Input/output error"), std::string::npos) << err->message();
  EXPECT_EQ(snapshot(work), (std::map<std::string, std::string>{{"platform-tools/", ""},
                                                                {"platform-tools/adb", "old adb"}}));
}

// An earlier version moved the files in one by one from "..unpacking": killed then, it left
// a mix beside that folder, whose adb may well answer. It is not trusted: the bundle is
// fetched again.
TEST(StepAdb, BundleBesideAnEarlierVersionsStagingIsNotTrusted) {
  AdbStepWorld w(0);
  std::filesystem::create_directories(w.tmp / "platform-tools/lib");
  std::filesystem::create_directories(w.tmp / "..unpacking/platform-tools/lib");
  writeFile(w.tmp / "platform-tools/adb", "new adb");
  writeFile(w.tmp / "platform-tools/lib/a.so", "old lib");
  writeFile(w.tmp / "..unpacking/platform-tools/lib/a.so", "new lib");
  const std::string adb = w.tmp / "platform-tools/adb";
  // The adb answers only while its file exists. The step must therefore discard the mixed bundle
  // before asking, or it would take the adb there as working and download nothing.
  w.processes.handler = [adb](const testing::ProcessCall&) { return exited(exists(adb) ? 0 : 1); };
  std::string zip = platformToolsZip(w.tmp);
  w.http.routes[kManifestUrl] = answer(200, manifestWith("platform-tools-linux-amd64.zip", kZipUrl, sha(zip)));
  w.http.routes[kZipUrl] = answer(200, zip);
  EXPECT_FALSE(stepAdb(w.ctx));
  EXPECT_EQ(w.console.out, std::string("    本地无 adb，从官网下载 platform-tools ...\n") +
                               "    下载 " + kZipUrl + "\n    adb 就绪\n");
  EXPECT_EQ(readAll(w.tmp / "platform-tools/adb"), "#!/bin/sh\nexit 0\n");
  // The new archive holds nothing but adb, so a surviving lib folder would mean that it was
  // unpacked over the old bundle instead of replacing it.
  EXPECT_FALSE(exists(w.tmp / "platform-tools/lib"));
  EXPECT_FALSE(exists(w.tmp / "..unpacking"));
}

// The current directory belongs to the whole process, so these tests must not run side by side in
// one process. The destructor restores it before the members go, so the temp dir is not removed
// while it is still the current directory.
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

// The cache wins over a local file when both exist, and an HTTP 500 counts as unreachable just
// like a failed lookup. "$C" stands for the cache path, which is known only once the world of that
// row exists.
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
    // The relative path lands in the directory ApkWorld switched to, so the world has to be built
    // first.
    if (c.local) writeFile("talvorn.apk", "local");
    if (c.manifestHttpError) w.http.routes[kManifestUrl] = answer(500, "oops");
    Status err = stepApk(w.ctx);
    EXPECT_EQ(err ? err->message() : "", c.wantError);
    EXPECT_EQ(w.ctx.session.apkPath, c.wantPath == "$C" ? w.cache() : c.wantPath);
    EXPECT_EQ(w.ctx.session.apkVer, 0);
    EXPECT_EQ(w.console.out, c.wantLine);
  }
}

// The fallbacks are for a manifest that cannot be fetched. One that arrives without the APK entry
// is an error, and the cached file is not used in its place.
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
  // The manifest digest is in upper case, so the cache counts as current only if the comparison
  // ignores case; otherwise the step would ask for the APK, for which no route is set.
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

// The version is taken from the manifest before the download is verified, so after a failure
// apkVer is 7 while apkPath is still empty. A set version alone does not mean that there is an APK
// to install.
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
  // The rejected body must not have touched the cache, which a later offline run can still fall
  // back on.
  EXPECT_EQ(readAll(w.cache()), "apk v6");
}

}  // namespace
}  // namespace talvorn
