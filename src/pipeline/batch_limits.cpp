#include "pipeline/batch_limits.h"

#include <chrono>

#include "core/text.h"

namespace talvorn {

namespace {

using namespace std::chrono_literals;

constexpr auto kStopLook = 250ms;
constexpr char kStoppedText[] = "本批已停止这台手机";

// The phone command: the arguments after "-s <serial>", one shell command as one text.
std::string commandText(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = args.size() >= 2 && args[0] == "-s" ? 2 : 0; i < args.size(); ++i)
    text += (text.empty() ? "" : " ") + args[i];
  return text;
}

std::string_view shellCommand(const std::vector<std::string>& args) {
  if (args.size() >= 4 && args[0] == "-s" && args[2] == "shell") return args[3];
  return {};
}

bool isInstall(const std::vector<std::string>& args) {
  return args.size() >= 3 && args[0] == "-s" && args[2] == "install";
}

std::string limitText(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s % 60 == 0 ? std::to_string(s / 60) + " 分钟" : std::to_string(s) + " 秒";
}

}  // namespace

Duration phoneCommandLimit(const std::vector<std::string>& args) {
  if (isInstall(args)) return 10min;
  std::string_view cmd = shellCommand(args);
  if (cmd == "dpm" || cmd.starts_with("dpm ")) return 2min;
  return 60s;
}

std::string phoneCommandStep(const std::vector<std::string>& args) {
  if (isInstall(args)) return "安装";
  std::string_view cmd = shellCommand(args);
  if (cmd.starts_with("getprop")) return "读取手机信息";
  if (cmd.starts_with("dumpsys package")) return "检查已装版本";
  if (cmd == "am" || cmd.starts_with("am ") || cmd.starts_with("monkey")) return "重启应用";
  if (cmd.starts_with("dpm set-device-owner")) return "激活设备所有者";
  if (cmd.starts_with("pm list packages") || cmd.starts_with("dpm list-owners")) return "配置校验";
  return "查询手机";
}

Duration phoneStepLimit(std::string_view step) {
  if (step == "安装") return 10min;
  if (step == "激活设备所有者") return 2min;
  return 60s;
}

ProcessResult PhoneProcesses::run(const std::string& program, const std::vector<std::string>& args,
                                  Capture capture, const RunOptions& options) {
  if (stop_ && stop_()) stopped_ = true;
  if (!stalled_.empty() || stopped_) {
    ProcessResult skipped;
    skipped.startError = stopped_ ? kStoppedText : stalled_;
    return skipped;
  }
  const std::string step = phoneCommandStep(args);
  if (onRun_) onRun_(step);
  RunOptions limited = options;
  const Duration limit = phoneCommandLimit(args);
  if (limited.timeout == Duration::zero() || limited.timeout > limit) limited.timeout = limit;
  if (stop_) {
    // Looked at a few times a second (a caller's own beat stays): a phone given up must not
    // hold its adb client long.
    if (limited.beat == Duration::zero()) limited.beat = kStopLook;
    limited.stop = [this, inner = limited.stop] { return (inner && inner()) || stop_(); };
  }
  ProcessResult r = inner_.run(program, args, capture, limited);
  // The phone answered (or its limit ended the command): progress, whatever comes next.
  if (onRun_) onRun_(step);
  if (r.stopped) {
    stopped_ = true;
    return r;
  }
  if (r.timedOut)
    stalled_ = "手机无响应：" + clipQuote(printable(commandText(args)), 80) + " 超过 " +
               limitText(limited.timeout) + "未返回";
  return r;
}

}  // namespace talvorn
