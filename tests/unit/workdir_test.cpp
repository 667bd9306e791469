#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "fakes.h"
#include "pipeline/pipeline.h"
#include "pipeline/workdir.h"

namespace talvorn {
namespace {

using testing::FakeEnvironment;
using testing::TempDir;
using testing::World;

TEST(WorkDir, PathsFromEnvironment) {
  struct Case {
    // An unset variable (nullopt) and an empty one must give the same result: both fall back to a
    // dotted folder in the home directory. If that is empty as well, the path is relative.
    std::optional<std::string> local;
    std::string home, want, legacy;
  } cases[] = {
      {"/data/local", "/home/a", "/data/local/talvorn", "/data/local/talvorne"},
      {"/data/local/", "", "/data/local/talvorn", "/data/local/talvorne"},
      {"", "/home/a", "/home/a/.talvorn", "/home/a/.talvorne"},
      {std::nullopt, "/home/a", "/home/a/.talvorn", "/home/a/.talvorne"},
      {std::nullopt, "", ".talvorn", ".talvorne"},
  };
  for (const Case& c : cases) {
    FakeEnvironment env;
    // For nullopt the key is left out altogether, which is a different case from storing an empty
    // string.
    if (c.local) env.vars["LOCALAPPDATA"] = *c.local;
    env.home = c.home;
    EXPECT_EQ(defaultWorkDir(env), c.want);
    EXPECT_EQ(legacyWorkDir(env), c.legacy);
  }
}

// These tests work in a temp dir with the real file system.
TEST(WorkDir, LegacyFolderMovedOnlyWhenNewIsMissing) {
  for (bool newExists : {false, true}) {
    TempDir tmp;
    World w;
    w.env.vars["LOCALAPPDATA"] = tmp.path();
    std::filesystem::create_directory(tmp / "talvorne");
    std::ofstream(tmp / "talvorne/talvorn.apk") << "apk";
    if (newExists) std::filesystem::create_directory(tmp / "talvorn");

    EXPECT_FALSE(settleWorkDir(w.ctx));
    EXPECT_EQ(w.ctx.session.workDir, tmp / "talvorn");
    // With no new folder the legacy one is renamed, so its file turns up under the new name and
    // the old name is gone. If both exist nothing is merged: the legacy folder keeps its file.
    EXPECT_EQ(std::filesystem::exists(tmp / "talvorn/talvorn.apk"), !newExists);
    EXPECT_EQ(std::filesystem::exists(tmp / "talvorne"), newExists);
    // The move is silent; nothing is printed about it.
    EXPECT_EQ(w.console.out, "");
  }
}

TEST(WorkDir, CreatedWithParents) {
  TempDir tmp;
  World w;
  w.env.vars["LOCALAPPDATA"] = tmp / "a/b";
  EXPECT_FALSE(settleWorkDir(w.ctx));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/talvorn"));
  auto perms = std::filesystem::status(tmp / "a/b/talvorn").permissions();
  // Other users must not be able to write to the folder. The remaining permission bits are left
  // open by this test.
  EXPECT_EQ(perms & std::filesystem::perms::others_write, std::filesystem::perms::none);
}

// The legacy path is moved whatever kind of file it is. The plain file then occupies the new name,
// so creating the folder fails and the run ends with status 1 before any step.
TEST(WorkDir, LegacyPlainFileIsMovedThenCreationIsFatal) {
  TempDir tmp;
  World w;
  w.env.vars["LOCALAPPDATA"] = tmp.path();
  std::ofstream(tmp / "talvorne") << "not a folder";
  bool ran = false;
  std::vector<stepEntry> steps{{"x", [&](Context&) -> Status { ran = true; return std::nullopt; }}};
  EXPECT_EQ(runAssistant(w.ctx, steps), 1);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "talvorn"));
  const std::string banner = testing::kBanner;
  EXPECT_EQ(w.console.out.substr(0, banner.size()), banner);
  EXPECT_EQ(w.console.out.substr(banner.size()),
            "错误: 创建工作目录失败: mkdir " + tmp / "talvorn" + ": Not a directory\n");
}

// A second run on the same folder, started while the first is inside its steps (both in this
// process: the lock belongs to the open file, so they exclude each other like two programs).
TEST(WorkDir, SecondRunRefusedWhileTheFirstHoldsTheLock) {
  TempDir tmp;
  // Three separate worlds with their own consoles and processes; the one thing they share is the
  // folder on disk, and with it the lock.
  World first, second, third;
  for (World* w : {&first, &second, &third}) w->env.vars["LOCALAPPDATA"] = tmp.path();
  int secondStatus = -1;
  bool secondRan = false;
  std::vector<stepEntry> inner{{"x", [&](Context&) -> Status { secondRan = true; return std::nullopt; }}};
  // The second run is started from within a step of the first, which guarantees that the first
  // holds the lock at that moment without threads or timing.
  std::vector<stepEntry> outer{{"x", [&](Context&) -> Status {
    secondStatus = runAssistant(second.ctx, inner);
    return std::nullopt;
  }}};
  EXPECT_EQ(runAssistant(first.ctx, outer), 0);
  EXPECT_EQ(secondStatus, 1);
  EXPECT_FALSE(secondRan);
  // The refusal comes before any program is started, so the second run cannot disturb the first
  // one's work.
  EXPECT_TRUE(second.processes.calls.empty());
  const std::string banner = testing::kBanner;
  EXPECT_EQ(second.console.out.substr(banner.size()),
            "错误: 另一个 talvorn（进程号 " + std::to_string(getpid()) + "）正在使用工作目录 " +
                tmp / "talvorn" + "，请等它结束后再运行\n");
  // The first run has ended: the file stays, and the next run takes the lock.
  first.ctx.session.workDirLock.reset();
  // The process id remains in the file after release. Its content therefore does not show that the
  // folder is in use; the third run below succeeds although the file is there.
  EXPECT_EQ(testing::readAll(tmp / "talvorn/talvorn.lock"), std::to_string(getpid()) + "\n");
  bool thirdRan = false;
  std::vector<stepEntry> last{{"x", [&](Context&) -> Status { thirdRan = true; return std::nullopt; }}};
  EXPECT_EQ(runAssistant(third.ctx, last), 0);
  EXPECT_TRUE(thirdRan);
}

// What the holder wrote decides whether its process id is shown; a lock file that cannot be
// opened at all does not stop the run, but something in its place that is no regular file
// does, before any step.
TEST(WorkDir, LockAttemptOutcomes) {
  struct Case {
    bool busy, notRegular;
    std::string holder, error, line;  // line: what follows the banner
  } cases[] = {
      {true, false, "4242\n", "", "错误: 另一个 talvorn（进程号 4242）正在使用工作目录 W，请等它结束后再运行\n"},
      {true, false, "", "", "错误: 另一个 talvorn 正在使用工作目录 W，请等它结束后再运行\n"},
      {true, false, "12\x1b]0;x\a", "", "错误: 另一个 talvorn 正在使用工作目录 W，请等它结束后再运行\n"},
      {false, false, "", "open W/talvorn.lock: Read-only file system", "\n>>> x\n"},
      {false, true, "", "", "错误: 工作目录中的 talvorn.lock 不是普通文件（W/talvorn.lock），请删除后再运行\n"},
  };
  for (const Case& c : cases) {
    struct LockFs : testing::ForwardingFs {
      using ForwardingFs::ForwardingFs;
      LockAttempt lockFile(const std::string&) override {
        LockAttempt a;
        a.busy = busy;
        a.notRegular = notRegular;
        a.holder = holder;
        if (!error.empty()) a.error = Error(error);
        return a;
      }
      bool busy = false, notRegular = false;
      std::string holder, error;
    };
    TempDir tmp;
    World w;
    LockFs fs(*w.fs);
    fs.busy = c.busy;
    fs.notRegular = c.notRegular;
    fs.holder = c.holder;
    fs.error = c.error;
    Context ctx{System{w.console, w.processes, w.http, fs, w.clock, w.env, w.elevation, w.ports}, Session{}};
    w.env.vars["LOCALAPPDATA"] = tmp.path();
    bool ran = false;
    std::vector<stepEntry> steps{{"x", [&](Context&) -> Status { ran = true; return std::nullopt; }}};
    const bool stops = c.busy || c.notRegular;
    EXPECT_EQ(runAssistant(ctx, steps), stops ? 1 : 0) << c.line;
    EXPECT_EQ(ran, !stops);
    EXPECT_TRUE(w.processes.calls.empty());
    std::string want = c.line;
    for (size_t at = 0; (at = want.find('W', at)) != std::string::npos; at += (tmp / "talvorn").size())
      want.replace(at, 1, tmp / "talvorn");
    const std::string after = w.console.out.substr(std::string(testing::kBanner).size());
    if (stops)
      EXPECT_EQ(after, want);
    else
      EXPECT_EQ(after.substr(0, want.size()), want);
  }
}

}  // namespace
}  // namespace talvorn
