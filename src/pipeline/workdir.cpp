#include "pipeline/workdir.h"

#include "core/paths.h"

namespace talvorn {

namespace {

std::string workDirNamed(const Environment& env, const std::string& name) {
  std::string local = env.get("LOCALAPPDATA").value_or("");
  if (!local.empty()) return joinPath(local, name);
  std::string home = env.homeDir();
  if (!home.empty()) return joinPath(home, "." + name);
  return "." + name;
}

}  // namespace

std::string defaultWorkDir(const Environment& env) { return workDirNamed(env, "talvorn"); }

std::string legacyWorkDir(const Environment& env) { return workDirNamed(env, "talvorne"); }

Status settleWorkDir(Context& ctx) {
  Fs& fs = ctx.sys.fs;
  std::string& workDir = ctx.session.workDir;
  workDir = defaultWorkDir(ctx.sys.env);
  std::string legacy = legacyWorkDir(ctx.sys.env);
  if (legacy != workDir && fs.stat(legacy).state == PathState::Exists &&
      fs.stat(workDir).state == PathState::Missing) {
    // A failed move is not reported: a fresh folder is created below instead.
    (void)fs.rename(legacy, workDir);
  }
  return fs.createDirectories(workDir);
}

}  // namespace talvorn
