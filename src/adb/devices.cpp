#include "adb/devices.h"

#include <chrono>

#include "adb/adb.h"
#include "core/text.h"

namespace talvorn {

namespace {

constexpr char kPhoneGuide[] =
    "    未检测到手机，请按以下步骤在【手机】上操作：\n"
    "\n"
    "    ① 开启开发者模式\n"
    "       设置 → 关于手机 → 连续快速点击「版本号」7 次\n"
    "       · 不同品牌的点击入口：\n"
    "         小米/Redmi：「OS 版本」或「MIUI 版本」\n"
    "         华为/荣耀(含鸿蒙兼容版)：「版本号」\n"
    "         OPPO/vivo/三星：「版本号」或「软件信息」\n"
    "         部分机型需先进入「全部参数与信息」页\n"
    "       · 提示「您已处于开发者模式」即成功（可能要求输入锁屏密码确认）\n"
    "\n"
    "    ② 开启 USB 调试\n"
    "       设置 → 开发人员选项 → 打开「USB 调试」开关\n"
    "       · 不同品牌的入口位置：\n"
    "         小米：设置 → 更多设置 → 开发者选项\n"
    "         华为/荣耀：设置 → 系统和更新 → 开发人员选项\n"
    "         OPPO：设置 → 其他设置 → 开发者选项\n"
    "         vivo：设置 → 系统管理 → 开发者选项\n"
    "       · 弹出「允许 USB 调试？」警告时选择「允许/确定」\n"
    "\n"
    "    ③ 连接电脑并授权\n"
    "       a. 用 USB 数据线连接手机与电脑（部分线材仅供电不传数据，请用原装线）\n"
    "       b. 手机下拉通知栏，将 USB 用途选为「文件传输 / MTP」（仅充电模式无法调试）\n"
    "       c. 手机弹出「是否允许 USB 调试？」→ 勾选「始终允许使用这台计算机进行调试」→ 点「允许」\n"
    "       d. 若无弹窗，拔掉 USB 线重新插入即可再次触发\n"
    "\n"
    "    ④ 电脑侧检查（仍检测不到时）\n"
    "       · Windows：设备管理器中查看是否有带黄色感叹号的手机设备，有则需安装厂商 USB 驱动\n"
    "       · Linux：将当前用户加入 plugdev 组后重新登录再重插\n"
    "\n";

constexpr auto kScanPause = std::chrono::seconds(3);
// adb itself waits forever on a server that accepts and never answers.
constexpr auto kListingLimit = std::chrono::seconds(20);

// adb's own first line of complaint, on one line; its progress notes about starting the
// server are passed over. "" when it said nothing else.
std::string firstComplaint(std::string_view errorOutput) {
  for (std::string_view line : splitLines(errorOutput)) {
    line = trimSpace(line);
    if (line.empty() || line.starts_with("* daemon not running") ||
        line.starts_with("* daemon started successfully"))
      continue;
    return clipQuote(printable(line));
  }
  return "";
}

// adb separates serial and state with a tab; a single space is accepted as well.
bool isNoPermissionsLine(std::string_view line, std::string_view serial) {
  // The line must begin with the serial itself, so leading white space would make this test fail.
  if (!line.starts_with(serial)) return false;
  std::string_view rest = line.substr(serial.size());
  return rest.starts_with(" no permissions") || rest.starts_with("\tno permissions");
}

}  // namespace

DeviceScan parseDeviceListing(std::string_view listing) {
  DeviceScan scan;
  int unauthorized = 0, noperms = 0, offline = 0;
  for (std::string_view line : splitLines(listing)) {
    std::vector<std::string_view> fields = splitFields(line);
    if (fields.size() < 2) continue;
    std::string_view serial = fields[0], state = fields[1];
    if (serial.starts_with("List")) continue;  // the header, and nothing that looks like it
    scan.listed.emplace_back(serial);
    if (state == "device") {
      scan.ready.emplace_back(serial);
      continue;
    }
    if (state == "unauthorized") {
      ++unauthorized;
    } else if (state == "offline") {
      ++offline;
    } else if (isNoPermissionsLine(line, serial)) {
      ++noperms;
      state = "no permissions";
    }
    scan.notReady.push_back({std::string(serial), std::string(state)});
  }
  if (!scan.ready.empty()) return scan;
  if (unauthorized > 0) {
    scan.hint = kHintUnauthorized;
  } else if (noperms > 0) {
    scan.hint = kHintNoPermissions;
  } else if (offline > 0) {
    scan.hint = kHintOffline;
  }
  return scan;
}

std::string notReadyHint(std::string_view state) {
  if (state == "unauthorized") return kHintUnauthorized;
  if (state == "no permissions") return kHintNoPermissions;
  if (state == "offline") return kHintOffline;
  return "手机处于「" + std::string(state) + "」状态，暂不能配置：请将手机正常开机并解锁";
}

DeviceScan scanDevices(Context& ctx, bool dots) {
  RunOptions limited;
  limited.timeout = kListingLimit;
  if (dots) {
    // A listing that does not answer takes its whole limit: the wait's dots go on meanwhile.
    limited.beat = kScanPause;
    limited.onBeat = [&console = ctx.sys.console] { console.write("."); };
  }
  ProcessResult r = ctx.sys.processes.run(adbPath(ctx), {"devices"}, Capture::Apart, limited);
  if (!r.started || r.exitCode != 0) {
    DeviceScan failed;
    if (!r.started) {
      failed.error = Error::wrap("执行 adb devices 失败: ", Error(r.startError));
      return failed;
    }
    if (Status refused = adbPortRefused(ctx, r.errorOutput)) {
      failed.error = Error::wrap("执行 adb devices 失败: ", std::move(*refused));
      return failed;
    }
    std::string said = firstComplaint(r.errorOutput);
    Error cause(r.timedOut        ? "20 秒内没有应答"
                : !said.empty()   ? said
                                  : "exit status " + std::to_string(r.exitCode));
    // A listing fails on the PC's side: the adb server, or whatever holds its port.
    std::optional<Diagnosis> known = diagnoseRefusal(r.output, r.errorOutput);
    std::optional<Diagnosis> why = known && !known->aboutPort && !r.timedOut
                                       ? std::move(known)
                                       : portDiagnosis(ctx, std::move(known), r.timedOut);
    failed.error = explain(Error::wrap("执行 adb devices 失败: ", std::move(cause)), why);
    return failed;
  }
  return parseDeviceListing(r.output);
}

DeviceScan waitDevices(Context& ctx, Duration timeout) {
  Clock& clock = ctx.sys.clock;
  const TimePoint deadline = clock.now() + timeout;
  std::string hint;
  for (;;) {
    DeviceScan scan = scanDevices(ctx, true);
    if (scan.error || !scan.ready.empty()) return scan;
    // A phone may drop out of "unauthorized" for a moment; keep the last reason seen.
    if (!scan.hint.empty()) hint = std::move(scan.hint);
    if (clock.now() > deadline) {
      DeviceScan timedOut;
      timedOut.hint = std::move(hint);
      return timedOut;
    }
    ctx.sys.console.write(".");
    clock.sleep(kScanPause);
  }
}

void printPhoneGuide(Console& console) { console.write(kPhoneGuide); }

}  // namespace talvorn
