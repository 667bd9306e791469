#include "pipeline/workdir.h"

#include <algorithm>

#include "core/paths.h"
#include "core/text.h"

namespace talvorn {

namespace {

std::string workDirNamed(const Environment& env, const std::string& name) {
  std::string local = env.get("LOCALAPPDATA").value_or("");
  if (!local.empty()) return joinPath(local, name);
  std::string home = env.homeDir();
  if (!home.empty()) return joinPath(home, "." + name);
  return "." + name;
}

// The process id a lock holder wrote, or "" when its content is not one (still being
// written, or not ours).
std::string pidIn(std::string_view content) {
  std::string_view line = trimSpace(content);
  const bool digits = !line.empty() && line.size() <= 10 &&
                      std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? std::string(line) : std::string();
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

Status lockWorkDir(Context& ctx) {
  const std::string& dir = ctx.session.workDir;
  const std::string path = joinPath(dir, kWorkDirLockName);
  LockAttempt attempt = ctx.sys.fs.lockFile(path);
  if (attempt.busy) {
    // Two runs on one folder would remove each other's downloads in progress.
    std::string pid = pidIn(attempt.holder);
    if (pid.empty()) return Error("另一个 talvorn 正在使用工作目录 " + dir + "，请等它结束后再运行");
    return Error("另一个 talvorn（进程号 " + pid + "）正在使用工作目录 " + dir + "，请等它结束后再运行");
  }
  if (attempt.notRegular) {
    // Nothing can be locked there, and a run without the lock could race another one.
    return Error(std::string("工作目录中的 ") + kWorkDirLockName + " 不是普通文件（" + path +
                 "），请删除后再运行");
  }
  // Without a lock file (a read-only folder) the run goes on: its own errors say why later.
  ctx.session.workDirLock = std::move(attempt.lock);
  return std::nullopt;
}

}  // namespace talvorn
