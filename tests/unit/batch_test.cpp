#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "adb/devices.h"
#include "adb_fakes.h"
#include "app/verify.h"
#include "fakes.h"
#include "pipeline/batch.h"
#include "pipeline/phone_console.h"
#include "steps.h"

namespace talvorn {
namespace {

using namespace std::chrono_literals;
using testing::exited;
using testing::FakeConsole;
using testing::FakeExit;
using testing::FakePhone;
using testing::FakePhones;
using testing::TempDir;
using testing::World;

using Lines = std::vector<std::string>;

constexpr char kBatchBanner[] =
    "========================================\n"
    "  Talvorn · 学生手机配置助手 v0.1\n"
    "  批量模式 · 逐台配置新接入的手机\n"
    "========================================\n";
constexpr char kOwnerDecision[] =
    "\n>>> 激活设备所有者（深度模式）\n"
    "    前提提醒：手机需未登录任何账户（建议恢复出厂后操作）；\n"
    "    若设备管理员已手动启用，需先在系统设置中解除后再试。\n"
    "    确认本批每台手机都执行 set-device-owner？ (y/n): ";
constexpr char kPhonesOpening[] =
    "\n>>> 逐台配置手机\n"
    "    请用 USB 线连接手机（需已开启「开发者模式 + USB 调试」）\n"
    "    可同时连接多台手机；本批已处理过的手机不会重复配置\n"
    "    提示：安装过程中手机会弹出「是否允许安装」确认框，请留意手机屏幕并点「允许/继续安装」\n";
constexpr char kWaitQuestion[] = "    继续等待下一台手机？（输入 n 结束本批并显示汇总） (y/n): ";
constexpr char kRetryQuestion[] = "已在手机上完成上述设置，重新安装？ (y/n): ";
constexpr char kRefused[] =
    "adb: failed to install /w/talvorn.apk: Failure [INSTALL_FAILED_ABORTED: User rejected permissions]";

// A batch over fake phones, with a work directory in a temp dir (real files) and a setup
// that only settles the APK.
struct BatchWorld {
  BatchWorld() {
    w.env.vars["LOCALAPPDATA"] = tmp.path();
    phones.clock = &w.clock;
    w.processes.handler = std::ref(phones);
  }
  int run(int parallel = 1) {
    std::vector<stepEntry> setup{{"下载学生端 APK", [](Context& c) -> Status {
                                    c.session.apkPath = "/w/talvorn.apk";
                                    c.session.apkVer = 215;
                                    return std::nullopt;
                                  }}};
    return runBatch(w.ctx, setup, BatchOptions{parallel});
  }
  std::string workDir() const { return tmp / "talvorn"; }
  std::string csvPath() const { return workDir() + "/talvorn-batch-20240902-080509.csv"; }
  std::string csv() const {
    std::ifstream in(csvPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Lines callsOf(const std::string& serial) const { return FakePhones::callsOf(w.processes.calls, serial); }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = w.console.out.find(text); at != std::string::npos; at = w.console.out.find(text, at + 1)) ++n;
    return n;
  }

  TempDir tmp;
  World w;
  FakePhones phones;
};

std::string phoneBlock(const std::string& serial, const Lines& lines) {
  std::string out = "\n";
  for (const std::string& l : lines) out += "    [" + serial + "] " + l + "\n";
  return out;
}

TEST(Batch, PhonesAsTheyComeEachOnceThenSummaryAndCsv) {
  BatchWorld b;
  b.phones.phones["A1"].installedVersion = 200;
  b.phones.phones["A1"].installTakes = 7s;
  b.phones.phones["B2"].model = "Redmi Note 12";
  b.phones.phones["B2"].release = "13";
  b.phones.phones["B2"].sdk = "33";
  // No phone at first (one dot), then A1; B2 (and an unauthorised one) come while A1 is
  // configured; then nothing new, and the operator stops.
  b.phones.listings = {"", "A1\tdevice", "A1\tdevice\nB2\tdevice\nX9\tunauthorized", "A1\tdevice\nB2\tdevice"};
  b.w.console.type("y");
  b.w.console.type("n");

  EXPECT_EQ(b.run(), 0);
  const std::string table =
      "    序列号  型号           Android 版本  安装结果  深度模式  用时（秒）  说明\n"
      "    A1      Pixel 7        14            成功      已激活    7\n"
      "    B2      Redmi Note 12  13            成功      已激活    0\n";
  EXPECT_EQ(b.w.console.out,
            std::string(kBatchBanner) + "\n>>> 下载学生端 APK\n" + kOwnerDecision + kPhonesOpening + "." + "\n" +
                phoneBlock("A1", {"目标设备: Pixel 7, Android 14 (SDK 34)",
                                  "检测到旧版Talvorn（versionCode=200 → 215），自动更新（保留原有数据）",
                                  "正在安装Talvorn...", "安装成功", "正在重启Talvorn...",
                                  "Talvorn已重启（守护服务自动常驻）", "深度模式已激活（绝对锁定 + 绝对防卸载）",
                                  "[1/3] APP 已安装:        ✔", "[2/3] Device Owner 激活: ✔", "完成（用时 7 秒）"}) +
                phoneBlock("B2", {"目标设备: Redmi Note 12, Android 13 (SDK 33)", "正在安装Talvorn...", "安装成功",
                                  "正在重启Talvorn...", "Talvorn已重启（守护服务自动常驻）",
                                  "深度模式已激活（绝对锁定 + 绝对防卸载）", "[1/3] APP 已安装:        ✔",
                                  "[2/3] Device Owner 激活: ✔", "完成（用时 0 秒）"}) +
                "\n    本批已处理 2 台手机：完成 2 台，未完成 0 台\n" + kWaitQuestion + "\n" + kManualAdvice +
                "\n>>> 批量汇总\n" + table + "    共 2 台：完成 2 台，未完成 0 台\n" +
                "    汇总表已保存: " + b.csvPath() + "\n" + "\n==== 全部完成 ====\n");

  // A1, still attached, was configured once.
  EXPECT_EQ(b.callsOf("A1"),
            (Lines{"shell getprop ro.product.model", "shell getprop ro.build.version.sdk",
                   "shell getprop ro.build.version.release", "shell dumpsys package com.talvorn.guard",
                   "install -r /w/talvorn.apk", "shell am force-stop com.talvorn.guard",
                   "shell am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity",
                   "shell dpm set-device-owner com.talvorn.guard/.GuardAdmin",
                   "shell pm list packages com.talvorn.guard", "shell dpm list-owners"}));
  EXPECT_EQ(b.callsOf("B2").size(), 10u);
  EXPECT_TRUE(b.callsOf("X9").empty());
  EXPECT_EQ(b.csv(),
            "\xEF\xBB\xBF序列号,型号,Android 版本,安装结果,深度模式,用时（秒）,说明\r\n"
            "A1,Pixel 7,14,成功,已激活,7,\r\n"
            "B2,Redmi Note 12,13,成功,已激活,0,\r\n");
  // The CSV and talvorn.lock: no .tmp left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(b.workDir()), {}), 2);
}

TEST(Batch, FailuresAreRecordedAndTheBatchGoesOn) {
  BatchWorld b;
  FakePhone& old = b.phones.phones["OLD"];
  old.release = "6.0.1";
  b.phones.phones["NOSDK"].sdk = "";
  b.phones.phones["GONE"].installs = {exited(1, "adb: device 'GONE' not found\n")};
  b.phones.phones["SIG"].installedVersion = 100;
  b.phones.phones["SIG"].installs = {exited(1, "Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: signatures do not match]\n")};
  b.phones.phones["REF"].installs = {exited(1, kRefused), exited(1, kRefused), exited(1, kRefused)};
  b.phones.phones["OWN"].owner = exited(0, "java.lang.IllegalStateException: Not allowed to set the device owner because there are already some accounts on the device.\n");
  b.phones.phones["NEW"].installedVersion = 215;  // up to date
  b.phones.listings = {"OLD\tdevice\nNOSDK\tdevice\nGONE\tdevice\nSIG\tdevice\nREF\tdevice\nOWN\tdevice\nNEW\tdevice"};
  // Deep mode; REF is refused three times, the operator retrying twice; then stop.
  for (const char* answer : {"y", "y", "y", "n"}) b.w.console.type(answer);

  EXPECT_EQ(b.run(), 0);
  const std::string& out = b.w.console.out;
  EXPECT_EQ(out.find("是否继续后续步骤"), std::string::npos);
  EXPECT_EQ(b.count("    [REF] " + std::string(kRetryQuestion)), 2u);
  EXPECT_EQ(b.callsOf("REF")[4], "install -r /w/talvorn.apk");
  EXPECT_EQ(b.callsOf("REF").size(), 4u + 3u);  // no device owner, no check-list after the failure
  EXPECT_TRUE(b.callsOf("OLD").size() == 3 && b.callsOf("NOSDK").size() == 3);  // the gate's reads only
  EXPECT_NE(out.find("    [OWN] [失败] 激活失败: java.lang.IllegalStateException: Not allowed to set the device "
                     "owner because there are already some accounts on the device.\n"
                     "    [OWN] 原因：手机上已登录账户"),
            std::string::npos);
  EXPECT_NE(out.find("    [OWN] 处理：在 设置 → 账户（或「账户与同步」）中删除所有账户（包括应用的账户），然后重试\n"
                     "    [OWN] 降级提示：可继续使用「标准模式」（无绝对锁定/绝对防卸载），\n"),
            std::string::npos);
  EXPECT_NE(out.find("    [OWN] [2/3] Device Owner 激活: ✘\n    [OWN] 未完成（用时 0 秒）\n"), std::string::npos);
  EXPECT_NE(out.find("    [NEW] 手机已安装Talvorn（versionCode=215），已是最新版，跳过安装\n"), std::string::npos);
  EXPECT_NE(out.find("    共 7 台：完成 1 台，未完成 6 台\n"), std::string::npos);
  EXPECT_EQ(b.csv(),
            "\xEF\xBB\xBF序列号,型号,Android 版本,安装结果,深度模式,用时（秒）,说明\r\n"
            "OLD,Pixel 7,6.0.1,未执行,未执行,0,手机系统版本过低：Android 6.0.1（本应用要求 Android 7.0 及以上）\r\n"
            "NOSDK,Pixel 7,14,未执行,未执行,0,设备 NOSDK 未返回 Android 系统信息，可能不是安卓设备或连接异常，"
            "请更换 USB 线/接口重试\r\n"
            "GONE,Pixel 7,14,失败,未执行,0,手机已断开：安装失败: adb: device 'GONE' not found\r\n"
            "SIG,Pixel 7,14,失败,未执行,0,签名不一致：签名不一致无法覆盖更新（当前 APK 与手机上版本签名不同）："
            "需先在手机上卸载Talvorn后重跑本助手（注意：原有绑定数据会丢失）\r\n"
            "REF,Pixel 7,14,失败,未执行,0,手机上未允许安装：安装失败: " + std::string(kRefused) + "\r\n"
            "OWN,Pixel 7,14,成功,失败,0,手机已登录账户：激活失败: java.lang.IllegalStateException: Not allowed to set the device "
            "owner because there are already some accounts on the device.\r\n"
            "NEW,Pixel 7,14,已是最新,已激活,0,\r\n");
}

TEST(Batch, EndOfInputEndsTheBatchAndDeclinesDeepModeOnce) {
  BatchWorld b;  // no answer at all
  b.phones.phones["A1"].installs = {exited(1, kRefused)};
  b.phones.phones["B2"];
  b.phones.listings = {"A1\tdevice\nB2\tdevice"};

  EXPECT_EQ(b.run(), 0);
  const std::string& out = b.w.console.out;
  EXPECT_EQ(b.count("set-device-owner？"), 1u);
  EXPECT_NE(out.find("    确认本批每台手机都执行 set-device-owner？ (y/n): "
                     "    本批手机将以「标准模式」配置（不执行 set-device-owner）\n"),
            std::string::npos);
  // The retry question has no answer either: A1 fails, B2 still comes.
  EXPECT_NE(out.find(std::string("    [A1] ") + kRetryQuestion + "    [A1] [失败] 安装失败: " + kRefused + "\n" +
                     "    [A1] 原因：手机上的安装确认被拒绝或未及时点击（vivo/OPPO/小米/魅族等）\n"),
            std::string::npos);
  for (const char* serial : {"A1", "B2"})
    for (const std::string& call : b.callsOf(serial)) EXPECT_EQ(call.find("set-device-owner"), std::string::npos);
  EXPECT_TRUE(out.ends_with(std::string(kWaitQuestion) + "\n" + kManualAdvice + "\n>>> 批量汇总\n"
                            "    序列号  型号     Android 版本  安装结果  深度模式  用时（秒）  说明\n"
                            "    A1      Pixel 7  14            失败      未执行    0           手机上未允许安装：安装失败: " +
                            kRefused + "\n"
                            "    B2      Pixel 7  14            成功      标准模式  0\n"
                            "    共 2 台：完成 1 台，未完成 1 台\n"
                            "    汇总表已保存: " + b.csvPath() + "\n\n==== 全部完成 ====\n"))
      << out;
}

TEST(Batch, NoPhoneAtAllWaitsWithTheGuideAndEndsWithoutAFile) {
  BatchWorld b;
  b.phones.listings = {"X9\tunauthorized"};
  b.w.console.type("n");  // standard mode
  b.w.console.type("y");  // wait another 45 seconds after the guide
  EXPECT_EQ(b.run(), 0);
  const std::string& out = b.w.console.out;
  const std::string wait = std::string(16, '.') + "\n    " + kHintUnauthorized + "\n    未检测到手机，请按以下步骤在【手机】上操作：\n";
  EXPECT_NE(out.find(kPhonesOpening + wait), std::string::npos);
  EXPECT_EQ(b.count(kWaitQuestion), 2u);
  EXPECT_TRUE(out.ends_with(std::string(kWaitQuestion) + "\n>>> 批量汇总\n    本批没有处理任何手机\n\n==== 全部完成 ====\n"))
      << out;
  EXPECT_FALSE(std::filesystem::exists(b.csvPath()));
}

TEST(Batch, ListingThatFailsEndsTheBatchWithWhatWasDone) {
  BatchWorld b;
  b.phones.listings = {"A1\tdevice"};
  b.phones.phones["A1"];
  int listings = 0;
  b.w.processes.handler = [&](const testing::ProcessCall& c) {
    if (c.args == Lines{"devices"} && ++listings == 2) return exited(1);
    return b.phones(c);
  };
  b.w.console.type("n");
  EXPECT_EQ(b.run(), 0);
  EXPECT_NE(b.w.console.out.find("    [A1] 完成（用时 0 秒）\n    [失败] 执行 adb devices 失败: exit status 1\n"
                                 "    原因：电脑上另一个程序占用了 adb 端口 5037（手机助手、安卓模拟器等自带的 adb 服务），与本助手的 adb 冲突\n"
                                 "    处理：请退出手机助手、安卓模拟器等程序（包括任务栏托盘中的图标）后重试\n\n" +
                                 std::string(kManualAdvice) + "\n>>> 批量汇总\n"),
            std::string::npos)
      << b.w.console.out;
  EXPECT_EQ(b.csv(),
            "\xEF\xBB\xBF序列号,型号,Android 版本,安装结果,深度模式,用时（秒）,说明\r\nA1,Pixel 7,14,成功,标准模式,0,\r\n");
}

TEST(Batch, PhonesSideBySideAreShownOneAfterTheOther) {
  BatchWorld b;
  b.phones.clock = nullptr;  // the clock stays still while workers run side by side
  // A1's install waits until B2's has started: only side-by-side work gets past it.
  std::mutex m;
  std::condition_variable cv;
  bool b2Started = false, overlapped = false;
  b.phones.phones["A1"].onInstall = [&] {
    std::unique_lock<std::mutex> lock(m);
    overlapped = cv.wait_for(lock, 30s, [&] { return b2Started; });
  };
  b.phones.phones["B2"].onInstall = [&] {
    std::lock_guard<std::mutex> lock(m);
    b2Started = true;
    cv.notify_all();
  };
  // B2 is refused and asks to retry while A1 is still being configured.
  b.phones.phones["B2"].installs = {exited(1, kRefused)};
  b.phones.listings = {"A1\tdevice\nB2\tdevice"};
  for (const char* answer : {"n", "n", "n"}) b.w.console.type(answer);

  EXPECT_EQ(b.run(2), 0);
  EXPECT_TRUE(overlapped);
  const std::string refusedAdvice =
      "手机端拒绝了本次安装（未点「允许」或系统拦截 USB 安装）。请在手机上操作：\n"
      "    [B2]   ① 保持 USB 连接，留意屏幕弹窗，出现「是否允许安装/继续安装」时点「允许」\n"
      "    [B2]   ② 开发者选项中打开「USB 安装」（部分品牌需保持亮屏、或需登录系统账户才能打开）\n"
      "    [B2]   ③ 若手机弹出「安全守护/风险提示」，选择「仍要安装/信任此应用」";
  const std::string phonesPart =
      phoneBlock("A1", {"目标设备: Pixel 7, Android 14 (SDK 34)", "正在安装Talvorn...", "安装成功",
                        "正在重启Talvorn...", "Talvorn已重启（守护服务自动常驻）",
                        "[1/3] APP 已安装:        ✔", "[2/3] Device Owner 激活: ✘", "完成（用时 0 秒）"}) +
      "\n    [B2] 目标设备: Pixel 7, Android 14 (SDK 34)\n    [B2] 正在安装Talvorn...\n    [B2] " + refusedAdvice +
      "\n    [B2] " + kRetryQuestion + "    [B2] [失败] 安装失败: " + kRefused +
      "\n    [B2] 原因：手机上的安装确认被拒绝或未及时点击（vivo/OPPO/小米/魅族等）"
      "\n    [B2] 处理：按上面的提示在手机上操作后重新安装\n    [B2] 未完成（用时 0 秒）\n";
  EXPECT_NE(b.w.console.out.find(std::string(kPhonesOpening) + phonesPart + "\n    本批已处理 2 台手机"),
            std::string::npos)
      << b.w.console.out;
}

TEST(Batch, SetupFollowsThePipelineAndTheRelaunchStaysABatch) {
  {  // A failed setup step asks the pipeline's question; no ends the program normally.
    BatchWorld b;
    std::vector<stepEntry> setup{{"下载学生端 APK", [](Context&) -> Status { return Error("清单中无 APK 条目"); }}};
    EXPECT_EQ(runBatch(b.w.ctx, setup), 0);
    EXPECT_EQ(b.w.console.out, std::string(kBatchBanner) +
                                   "\n>>> 下载学生端 APK\n    [失败] 清单中无 APK 条目\n是否继续后续步骤？ (y/n): 已中止。\n");
    EXPECT_TRUE(b.w.processes.calls.empty());
  }
  {  // The work directory that cannot be made is still the one fatal error.
    BatchWorld b;
    std::ofstream(b.tmp / "talvorn") << "a file in the way";
    EXPECT_EQ(b.run(), 1);
    EXPECT_TRUE(b.w.console.out.starts_with(std::string(kBatchBanner) + "错误: 创建工作目录失败: "));
  }
  {  // Step 1 asks Windows to start the batch again, elevated.
    World w;
    w.elevation.admin = false;
    w.elevation.relaunchAccepted = true;
    std::vector<stepEntry> setup = batchSetupSteps();
    ASSERT_EQ(setup.size(), 3u);
    EXPECT_EQ(setup[0].name + setup[1].name + setup[2].name,
              "检查管理员权限准备 ADB（下载/缓存校验）下载学生端 APK");
    EXPECT_THROW((void)setup[0].run(w.ctx), FakeExit);
    EXPECT_EQ(w.elevation.relaunchArgs, Lines{"--batch"});
    EXPECT_THROW((void)stepAdmin(w.ctx), FakeExit);
    EXPECT_EQ(w.elevation.relaunchArgs, Lines{});
  }
}

TEST(Batch, SummaryFileNamesDoNotReplaceEachOther) {
  BatchWorld b;
  std::filesystem::create_directories(b.workDir());
  std::ofstream(b.csvPath()) << "an earlier batch";
  b.phones.listings = {"A1\tdevice"};
  b.phones.phones["A1"];
  EXPECT_EQ(b.run(), 0);
  const std::string second = b.workDir() + "/talvorn-batch-20240902-080509-2.csv";
  EXPECT_NE(b.w.console.out.find("    汇总表已保存: " + second + "\n"), std::string::npos);
  EXPECT_EQ(b.csv(), "an earlier batch");
  EXPECT_TRUE(std::filesystem::exists(second));
}

TEST(BatchReport, CsvCells) {
  struct Case {
    std::string cell, want;
  } cases[] = {
      {"Pixel 7", "Pixel 7"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+1", "'+1"},
      {"-", "'-"},
      {"@x,y", "\"'@x,y\""},
      {"中文，全角逗号", "中文，全角逗号"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(csvBytes({{c.cell, "7"}}), "\xEF\xBB\xBF" + c.want + ",7\r\n") << c.cell;
}

TEST(BatchReport, TableColumnsLineUpWithWideCharacters) {
  EXPECT_EQ(formatTable({{"序列号", "型号", "说明"}, {"ABCDEFGH", "小米 14", ""}, {"X", "Pixel", "原因"}}),
            "    序列号    型号     说明\n"
            "    ABCDEFGH  小米 14\n"
            "    X         Pixel    原因\n");
  struct Case {
    std::string text;
    size_t width;
  } cases[] = {{"abc", 3}, {"序列号", 6}, {"（秒）", 6}, {"「」", 4}, {"✔ ·", 3}, {"한글", 4}, {"\xFF", 1}};
  for (const Case& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

TEST(BatchReport, OneLineAndFileName) {
  EXPECT_EQ(oneLine("  Performing Streamed Install\r\n\nadb: failed  \n"), "Performing Streamed Install adb: failed");
  EXPECT_EQ(oneLine("一二三四五", 3), "一二三…");
  EXPECT_EQ(oneLine("一二三", 3), "一二三");
  const std::tm t = testing::FakeClock::calendar(2025, 1, 31, 23, 59, 5);
  EXPECT_EQ(csvFileName(t, 1), "talvorn-batch-20250131-235905.csv");
  EXPECT_EQ(csvFileName(t, 3), "talvorn-batch-20250131-235905-3.csv");
}

TEST(PhoneTagConsole, EveryLineNamesThePhone) {
  FakeConsole inner({"y"});
  PhoneTagConsole tagged(inner, "R1");
  tagged.write("    安装成功\n      ① 保持\n");
  tagged.write("    [失败] 安装失败: first\nsecond\n\n");
  tagged.write("    重新安装？ (y/n): ");
  EXPECT_EQ(tagged.readLine(), "y");
  tagged.write("    next\n");
  EXPECT_EQ(inner.out,
            "    [R1] 安装成功\n    [R1]   ① 保持\n"
            "    [R1] [失败] 安装失败: first\n    [R1] second\n\n"
            "    [R1] 重新安装？ (y/n):     [R1] next\n");
}

TEST(Devices, SkippedSerialsAreAsIfNotAttached) {
  auto skipA = [](std::string_view s) { return s == "A"; };
  DeviceScan scan = parseDeviceListing("List of devices attached\nA\tdevice\nB\tunauthorized\n", skipA);
  EXPECT_TRUE(scan.ready.empty());
  EXPECT_EQ(scan.hint, kHintUnauthorized);  // the handled phone does not hide the new one's trouble
  scan = parseDeviceListing("A\tdevice\nC\tdevice\nA\toffline\n", skipA);
  EXPECT_EQ(scan.ready, Lines{"C"});
  scan = parseDeviceListing("A\toffline\n", skipA);
  EXPECT_EQ(scan.hint, "");
}

}  // namespace
}  // namespace talvorn
