// Which APK may reach adb and which phone copy may become device owner.
#include <gtest/gtest.h>

#include "adb_fakes.h"
#include "app/apk_trust.h"
#include "app/owner.h"
#include "app/phone_copy.h"
#include "fakes.h"

namespace talvorn {
namespace {

using testing::argLines;
using testing::exited;
using Lines = std::vector<std::string>;
using testing::ProcessCall;
using testing::TempDir;
using testing::World;

const std::string kOurs(64, 'a');
const std::string kOther(64, 'b');
const std::string kThird(64, 'c');

TEST(ApkTrust, SignerRule) {
  struct Case {
    std::vector<std::string> signers;
    std::vector<std::string> pinned;
    std::string refused;  // "" = accepted
    std::vector<std::string> older = {};  // the v2 block's signers beside a v3 block
  } cases[] = {
      {{}, {}, ""},
      {{kOther}, {}, ""},
      {{kOurs}, {kOurs}, ""},
      {{kOurs}, {kOther, kOurs}, ""},
      {{kOurs, kThird}, {kOurs, kThird}, ""},
      {{}, {kOurs}, "APK 没有 v2/v3 签名，本版本只安装 Talvorn 官方签名的 APK"},
      {{kOther}, {kOurs}, "APK 的签名者不是 Talvorn（签名证书 SHA-256：" + kOther + "），本版本只安装 Talvorn 官方签名的 APK"},
      // Every signer of an APK signed twice must be pinned, not just one of them.
      {{kOurs, kOther}, {kOurs}, "APK 的签名者不是 Talvorn（签名证书 SHA-256：" + kOther + "），本版本只安装 Talvorn 官方签名的 APK"},
      // Our v3 signature with another key's v2 one: older phones would take that key's updates.
      {{kOurs}, {kOurs}, "APK 的签名者不是 Talvorn（签名证书 SHA-256：" + kOther + "），本版本只安装 Talvorn 官方签名的 APK", {kOther}},
      // A key rotation: the older phones' key is pinned beside the new one.
      {{kOurs}, {kOurs, kOther}, "", {kOther}},
  };
  for (const Case& c : cases) {
    ApkFacts facts;
    facts.signers = c.signers;
    facts.olderSigners = c.older;
    Status err = acceptSigners(facts, c.pinned);
    EXPECT_EQ(err ? err->message() : "", c.refused);
  }
  EXPECT_EQ(signerList(""), std::vector<std::string>{});
  EXPECT_EQ(signerList(kOurs + "," + kOther), (std::vector<std::string>{kOurs, kOther}));
  EXPECT_EQ(signerList("," + kOurs + ",,"), std::vector<std::string>{kOurs});
}

TEST(PhoneCopy, InstalledApkPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"package:/data/app/~~x==/com.talvorn.guard-y==/base.apk\n", "/data/app/~~x==/com.talvorn.guard-y==/base.apk"},
      {"package:/data/app/com.talvorn.guard-1/base.apk\r\n", "/data/app/com.talvorn.guard-1/base.apk"},
      // Splits: the base APK holds the signature that counts.
      {"package:/data/app/a/split_config.arm64_v8a.apk\npackage:/data/app/a/base.apk\n", "/data/app/a/base.apk"},
      {"package:/system/app/Talvorn.apk\n", "/system/app/Talvorn.apk"},
      // Never an option to adb, never a relative path, never a control character.
      {"package:-a/base.apk\n", ""},
      {"package:data/app/base.apk\n", ""},
      {"package:/data/app/\x1b[2J/base.apk\n", ""},
      {"package:\n", ""},
      {"", ""},
      {"?", ""},
  };
  for (const auto& [listing, path] : cases) EXPECT_EQ(installedApkPath(listing), path) << listing;
}

constexpr char kPmPath[] = "pm path com.talvorn.guard";
constexpr char kRemote[] = "/data/app/~~x==/com.talvorn.guard-y==/base.apk";
constexpr char kSetOwner[] = "dpm set-device-owner com.talvorn.guard/.GuardAdmin";

// A phone whose installed app is `copy` (bytes a pull brings), answering pm path and pull.
struct CopyWorld {
  CopyWorld() {
    w.ctx.session.workDir = dir.path();
    w.ctx.session.target = "R1";
    adb.shell[{"R1", kPmPath}] = exited(0, std::string("package:") + kRemote + "\n");
    adb.shell[{"R1", kSetOwner}] = exited(0, "Success: Device owner set\n");
    w.processes.handler = [this](const ProcessCall& c) {
      if (c.args.size() == 5 && c.args[2] == "pull") {
        pulledTo = c.args[4];
        if (!pullWorks) return exited(1, "adb: error: failed to stat remote object: No such file\n");
        testing::writeFile(c.args[4], copy);
        return exited(0, "1 file pulled\n");
      }
      return adb(c);
    };
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    return names;
  }
  TempDir dir;
  World w;
  testing::FakeAdb adb;
  std::string copy = "PK\x03\x04 not signed";
  bool pullWorks = true;
  std::string pulledTo;
};

TEST(PhoneCopy, NothingToCompareWithAsksNothing) {
  CopyWorld cw;
  EXPECT_EQ(phoneCopyProblem(cw.w.ctx, "R1"), std::nullopt);
  EXPECT_TRUE(cw.w.processes.calls.empty());
}

TEST(PhoneCopy, CopyThatIsNotOursOrCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void(CopyWorld&)> setUp;
    Refusal kind;
    bool pulled;
  } cases[] = {
      {"unsigned copy", [](CopyWorld&) {}, Refusal::ForeignApp, true},
      {"unsigned copy, pinned build", [](CopyWorld& cw) { cw.w.ctx.session.apkSigners.clear(); cw.w.ctx.session.pinnedSigners = {kOurs}; },
       Refusal::ForeignApp, true},
      {"pm path fails", [](CopyWorld& cw) { cw.adb.shell.erase({"R1", kPmPath}); }, Refusal::PhoneCopyUnreadable, false},
      {"pm path names an option", [](CopyWorld& cw) { cw.adb.shell[{"R1", kPmPath}] = exited(0, "package:--help\n"); },
       Refusal::PhoneCopyUnreadable, false},
      {"pull fails", [](CopyWorld& cw) { cw.pullWorks = false; }, Refusal::PhoneCopyUnreadable, true},
  };
  for (const Case& c : cases) {
    CopyWorld cw;
    cw.w.ctx.session.apkSigners = {kOurs};
    c.setUp(cw);
    std::optional<Diagnosis> problem = phoneCopyProblem(cw.w.ctx, "R1");
    ASSERT_TRUE(problem) << c.name;
    EXPECT_EQ(problem->kind, c.kind) << c.name;
    EXPECT_EQ(!cw.pulledTo.empty(), c.pulled) << c.name;
    if (c.pulled) {
      EXPECT_EQ(cw.w.processes.calls.back().args,
                (std::vector<std::string>{"-s", "R1", "pull", kRemote, cw.pulledTo}))
          << c.name;
      EXPECT_EQ(std::filesystem::path(cw.pulledTo).parent_path(), cw.dir.path()) << c.name;
    }
    EXPECT_EQ(cw.leftovers(), std::vector<std::string>{}) << c.name;  // the copy is removed
  }
}

std::string apkFixture(const std::string& name) {
  return testing::readAll(std::string(TALVORN_TEST_DATA) + "/apk/" + name);
}

// The vendor's v3 signature with a v2 one of another key (tests/data/apk/splice_v2.py): a
// phone before Android 9 knows the app by that key, so it is not ours there.
TEST(PhoneCopy, CopyWithAnotherKeysV2SignatureIsNotOurs) {
  const std::string vendor = "a5880f57bb3cde2e4837f8e7ebd754b353f3c41b133c0d3392e87640a5c377a7";
  for (const char* name : {"v2v3_big.apk", "v3rsa_v2ec.apk"}) {
    CopyWorld cw;
    cw.w.ctx.session.apkSigners = {vendor};
    cw.w.ctx.session.apkOlderSigners = {vendor};
    cw.copy = apkFixture(name);
    std::optional<Diagnosis> problem = phoneCopyProblem(cw.w.ctx, "R1");
    if (std::string(name) == "v2v3_big.apk") {
      EXPECT_FALSE(problem) << (problem ? problem->cause : "");
    } else {
      ASSERT_TRUE(problem);
      EXPECT_EQ(problem->kind, Refusal::ForeignApp);
      EXPECT_NE(problem->cause.find("v2 签名与官方 APK 不同"), std::string::npos) << problem->cause;
    }
  }
}

TEST(PhoneCopy, KeptCopyThatIsNotOursIsNeverMadeOwner) {
  CopyWorld cw;
  cw.w.ctx.session.apkSigners = {kOurs};
  cw.w.ctx.session.appKept = true;
  Status err = setDeviceOwner(cw.w.ctx, "R1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "激活失败: 手机上的 com.talvorn.guard 未通过签名核对，未执行 set-device-owner");
  EXPECT_EQ(err->brief(), "冒用包名的应用");
  ASSERT_EQ(err->notes().size(), 2u);
  EXPECT_TRUE(err->notes()[0].starts_with("原因：手机上已装有一个冒用 Talvorn 包名的应用（")) << err->notes()[0];
  EXPECT_EQ(err->notes()[1], "处理：在手机上卸载该应用（设置 → 应用 → Talvorn → 卸载），然后重新运行本助手");
  for (const std::string& call : argLines(cw.w.processes.calls)) EXPECT_EQ(call.find("set-device-owner"), std::string::npos);

  // Installed by us just now: nothing to check, the command goes out.
  CopyWorld fresh;
  fresh.w.ctx.session.apkSigners = {kOurs};
  EXPECT_FALSE(setDeviceOwner(fresh.w.ctx, "R1"));
  EXPECT_EQ(argLines(fresh.w.processes.calls), Lines{std::string("-s R1 shell ") + kSetOwner});
}

TEST(PhoneCopy, OwnerAlreadySetByAnAppWearingOurNameIsNotDeepMode) {
  CopyWorld cw;
  cw.w.ctx.session.apkSigners = {kOurs};
  ProcessResult refused = exited(255, "");
  refused.errorOutput =
      "java.lang.IllegalStateException: Trying to set the device owner (ComponentInfo{com.talvorn.guard/"
      "com.talvorn.guard.GuardAdmin}), but device owner (ComponentInfo{com.talvorn.guard/"
      "com.talvorn.guard.GuardAdmin}) is already set.\n";
  cw.adb.shell[{"R1", kSetOwner}] = refused;
  Status err = setDeviceOwner(cw.w.ctx, "R1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->brief(), "冒用包名的应用");
  EXPECT_NE(err->notes().at(0).find("冒用 Talvorn 包名"), std::string::npos);
}

}  // namespace
}  // namespace talvorn
