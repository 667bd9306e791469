#include "pipeline/pipeline.h"

#include "app/owner.h"
#include "core/prompts.h"
#include "core/text.h"
#include "pipeline/workdir.h"

namespace talvorn {

namespace {

constexpr char kBannerRule[] = "========================================\n";
constexpr char kBannerTitle[] = "  Talvorn · 学生手机配置助手 v0.1\n";

// A step's error for the screen: it may quote what the phone or adb said, whose controls are
// replaced, but CR LF line ends (adb on Windows, phones without the shell protocol) stay.
std::string shownError(std::string_view text) {
  std::string out;
  for (size_t start = 0;;) {
    size_t at = text.find("\r\n", start);
    out += printable(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    out += "\r\n";
    start = at + 2;
  }
}

}  // namespace

void printNotes(Console& console, const Error& err) {
  for (const std::string& note : err.notes()) console.write("    " + printable(note) + "\n");
}

void printFailure(Console& console, const Error& err) {
  console.write("    [失败] " + shownError(err.message()) + "\n");
  printNotes(console, err);
}

bool runStepSequence(Context& ctx, const std::vector<stepEntry>& steps) {
  Console& console = ctx.sys.console;
  for (const stepEntry& step : steps) {
    console.write("\n>>> " + step.name + "\n");
    Status err = step.run(ctx);
    if (!err) continue;
    printFailure(console, *err);
    if (step.id == StepId::Owner) console.write(kOwnerFallbackAdvice);
    if (!confirm(console, "是否继续后续步骤？")) {
      console.write("已中止。\n");
      return false;
    }
  }
  return true;
}

int runSteps(Context& ctx, const std::vector<stepEntry>& steps) {
  if (runStepSequence(ctx, steps)) ctx.sys.console.write("\n==== 全部完成 ====\n");
  return 0;
}

bool startAssistant(Context& ctx, std::string_view modeLine) {
  Console& console = ctx.sys.console;
  console.write(std::string(kBannerRule) + kBannerTitle + std::string(modeLine) + kBannerRule);
  if (Status err = settleWorkDir(ctx)) {
    // The only fatal error of the program.
    console.write("错误: 创建工作目录失败: " + err->message() + "\n");
    return false;
  }
  if (Status err = lockWorkDir(ctx)) {
    console.write("错误: " + err->message() + "\n");
    return false;
  }
  return true;
}

int runAssistant(Context& ctx, const std::vector<stepEntry>& steps) {
  if (!startAssistant(ctx, "")) return 1;
  return runSteps(ctx, steps);
}

}  // namespace talvorn
