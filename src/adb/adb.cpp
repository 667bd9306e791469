#include "adb/adb.h"

#include "core/paths.h"
#include "core/text.h"
#include "sys/program_lookup.h"

namespace talvorn {

std::string adbPath(Context& ctx) {
  const Platform& platform = ctx.sys.platform;
  const std::string fileName = std::string("adb") + platform.exeSuffix;
  if (std::optional<std::string> found = findProgram(ctx.sys, fileName)) return *found;
  return joinPath(joinPath(ctx.session.workDir, "platform-tools", platform.pathSep), fileName,
                  platform.pathSep);
}

std::string adbShell(Context& ctx, const std::string& serial, const std::string& cmd) {
  ProcessResult r = ctx.sys.processes.run(adbPath(ctx), {"-s", serial, "shell", cmd},
                                          Capture::Stdout);
  if (!r.started || r.exitCode != 0) return "?";
  return std::string(trimSpace(r.output));
}

}  // namespace talvorn
