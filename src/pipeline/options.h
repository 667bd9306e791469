#pragma once

// The command line. With no argument the program runs the assistant; the few options only
// print and exit, so that someone trying `--help` first never starts a run by mistake.

#include <string>
#include <vector>

#include "pipeline/pipeline.h"

namespace talvorn {

enum class Command { Run, Help, Version, Unknown };

struct Options {
  Command command = Command::Run;
  std::string unknown;  // the first argument not understood (Command::Unknown)
  bool batch = false;   // --batch: every phone of a sitting, one after the other
};

// Pure: the arguments after the program's name. An argument that is not an option is an error
// wherever it stands; otherwise --help wins over --version.
Options parseArgs(const std::vector<std::string>& args);

// Exit status of a command line that was not understood.
constexpr int kUsageStatus = 2;

// The whole process after its arguments are read: the usage, the version, a batch (--batch) or
// the assistant over `steps` (banner, work directory, steps), then the pause that keeps a window of its own
// readable. Returns the exit status. Help and version touch neither the work directory nor adb.
int runProgram(Context& ctx, const std::vector<std::string>& args,
               const std::vector<stepEntry>& steps);

// When the window closes with the process and a person can answer, prints an empty line and
// "按回车键关闭窗口…" and waits for Enter (or the end of input). Prints nothing otherwise:
// not on a pipe or a file, not in a shell's window, never outside Windows.
void holdOwnWindow(Console& console);

}  // namespace talvorn
