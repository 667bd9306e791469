#include "pipeline/options.h"

#include <array>
#include <string_view>

#include "core/text.h"
#include "pipeline/batch.h"

namespace talvorn {

namespace {

struct OptionName {
  std::string_view name;
  Command command;
};

// Every option the program knows; a new one is one more row here.
constexpr std::array<OptionName, 4> kOptionNames{{
    {kBatchArg, Command::Run},
    {"--help", Command::Help},
    {"-h", Command::Help},
    {"--version", Command::Version},
}};

constexpr char kVersionLine[] = "talvorn " TALVORN_VERSION "\n";

constexpr char kUsage[] =
    "用法：talvorn\n"
    "Talvorn 学生手机配置助手：通过 USB 和 adb 为学生的安卓手机安装并设置「Talvorn·学生端」。\n"
    "不带参数直接运行，再按屏幕提示操作即可；配置一台手机时不需要任何选项。\n"
    "  talvorn --batch       批量模式：一次配置多台手机（逐台接入，最后给出汇总表）\n"
    "  talvorn -h, --help    显示本说明\n"
    "  talvorn --version     显示版本号\n"
    "操作指南：Windows 上是 talvorn.exe 所在文件夹中的 guide-zh.html，\n"
    "          Linux 上是 /usr/share/doc/talvorn/guide-zh.html。\n";

// Whether this build installs only APKs of the signers fixed in it.
std::string signerLine(const std::vector<std::string>& pinned) {
  if (pinned.empty()) return "APK 签名者：未固定（接受下载清单校验通过的 APK）\n";
  return "APK 签名者：已固定 " + std::to_string(pinned.size()) + " 个（只安装其签名的 APK）\n";
}

}  // namespace

Options parseArgs(const std::vector<std::string>& args) {
  Options opts;
  for (const std::string& arg : args) {
    const OptionName* known = nullptr;
    for (const OptionName& o : kOptionNames)
      if (o.name == arg) known = &o;
    // The first unknown argument ends the parse and discards what came before: "--help x" gives
    // Unknown with "x".
    if (known == nullptr) return {Command::Unknown, arg, false};
    // Kept apart from the command, because --batch maps to Run like an empty command line.
    if (arg == kBatchArg) opts.batch = true;
    // Help replaces any command, the others only Run. So "--version --help" and "--help --version"
    // both end as Help, and "--batch --version" prints the version.
    if (known->command == Command::Help || opts.command == Command::Run)
      opts.command = known->command;
  }
  return opts;
}

void holdOwnWindow(Console& console) {
  // All three conditions must hold, or the program would wait for an Enter that is not needed or
  // cannot come.
  if (!console.ownsWindow() || !console.interactive() || !console.inputInteractive()) return;
  console.write("\n按回车键关闭窗口…");
  console.readLine();
}

int runProgram(Context& ctx, const std::vector<std::string>& args,
               const std::vector<stepEntry>& steps) {
  Console& console = ctx.sys.console;
  Options opts = parseArgs(args);
  int status = 0;
  switch (opts.command) {
    case Command::Help:
      console.write(kUsage);
      break;
    case Command::Version:
      console.write(kVersionLine);
      console.write(signerLine(ctx.session.pinnedSigners));
      break;
    case Command::Unknown:
      console.write("无法识别的参数「" + printableLine(opts.unknown) + "」\n");
      console.write(kUsage);
      status = kUsageStatus;
      break;
    case Command::Run:
      status = opts.batch ? runBatch(ctx, batchSetupSteps()) : runAssistant(ctx, steps);
      break;
  }
  holdOwnWindow(console);
  return status;
}

}  // namespace talvorn
