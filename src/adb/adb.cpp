#include "adb/adb.h"

#include "adb/adb_lookup.h"
#include "core/paths.h"
#include "core/text.h"
#include "sys/exe_lookup.h"

namespace talvorn {

namespace {

#ifdef _WIN32
constexpr char kAdbFileName[] = "adb.exe";
#else
constexpr char kAdbFileName[] = "adb";
#endif

std::optional<std::string> lookupAdb(Context& ctx) {
#ifdef _WIN32
  // As Windows looks programs up: PATHEXT, the current directory only when PATH leads there.
  return findProgramWindows(kAdbFileName, ctx.sys.env);
#else
  Fs& fs = ctx.sys.fs;
  ExecutableProbe isExecutableFile = [&fs](const std::string& path) {
    PathInfo info = fs.stat(path);
    return info.state == PathState::Exists && info.isRegular && info.executable;
  };
  return lookupAdbPosix(ctx.sys.env.get("PATH").value_or(""), isExecutableFile);
#endif
}

}  // namespace

std::string adbPath(Context& ctx) {
  if (std::optional<std::string> found = lookupAdb(ctx)) return *found;
  return joinPath(joinPath(ctx.session.workDir, "platform-tools"), kAdbFileName);
}

std::string adbShell(Context& ctx, const std::string& serial, const std::string& cmd) {
  ProcessResult r = ctx.sys.processes.run(adbPath(ctx), {"-s", serial, "shell", cmd},
                                          Capture::Stdout);
  if (!r.started || r.exitCode != 0) return "?";
  return std::string(trimSpace(r.output));
}

}  // namespace talvorn
