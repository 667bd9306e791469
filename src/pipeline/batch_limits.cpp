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

std::string limitText(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Whole minutes are shown as minutes, the rest as seconds: 120 s gives "2 分钟", 90 s gives "90
  // 秒".
  return s % 60 == 0 ? std::to_string(s / 60) + " 分钟" : std::to_string(s) + " 秒";
}

}  // namespace

ProcessResult PhoneProcesses::run(const std::string& program, const std::vector<std::string>& args,
                                  Capture capture, const RunOptions& options) {
  if (stop_ && stop_()) stopped_ = true;
  if (!stalled_.empty() || stopped_) {
    ProcessResult skipped;
    skipped.startError = stopped_ ? kStoppedText : stalled_;
    return skipped;
  }
  RunPurpose purpose = options.purpose;
  if (purpose.what.empty()) purpose.what = "查询手机";
  if (purpose.limit == Duration::zero()) purpose.limit = kUnstatedLimit;
  if (onRun_) onRun_(purpose);
  RunOptions limited = options;
  const Duration limit = purpose.limit;
  if (limited.timeout == Duration::zero() || limited.timeout > limit) limited.timeout = limit;
  if (stop_) {
    // Looked at a few times a second (a caller's own beat stays): a phone given up must not
    // hold its adb client long.
    if (limited.beat == Duration::zero()) limited.beat = kStopLook;
    limited.stop = [this, inner = limited.stop] { return (inner && inner()) || stop_(); };
  }
  ProcessResult r = inner_.run(program, args, capture, limited);
  // The phone answered (or its limit ended the command): progress, whatever comes next.
  if (onRun_) onRun_(purpose);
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
