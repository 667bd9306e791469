/*
 * Checks how the path to adb is chosen and how one shell command is run with it. The lookup rule
 * by itself gets a path string and a probe made of lambdas, so no disk is touched; the fixture
 * tests use real files, and the Windows cases put a fake disk into a hand-built Context. In those,
 * adbPath answers with a hit on PATH or with the platform-tools copy under session.workDir, so
 * both have to be set before the call. The shell test scripts the process result and then reads
 * the recorded call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "adb/adb.h"
#include "fakes.h"
#include "sys/program_lookup.h"

namespace talvorn {
namespace {

using testing::exited;
using testing::notStarted;
using testing::TempDir;
using testing::World;

TEST(AdbLookup, PosixRuleTakesFirstAbsoluteMatchAndNeverProbesRelativeEntries) {
  struct Case {
    std::string path;
    std::set<std::string> executables;
    std::optional<std::string> want;
  } cases[] = {
      {"/a:/b", {"/b/adb"}, "/b/adb"},
      {"/a:/b", {"/a/adb", "/b/adb"}, "/a/adb"},
      {"rel:./x:/b", {"rel/adb", "./x/adb", "/b/adb"}, "/b/adb"},
      {"::/b/:", {"/adb", "/b/adb"}, "/b/adb"},  // an empty entry is not the root
      {"/a/../b", {"/a/../b/adb"}, "/a/../b/adb"},  // kept as text: /a may be a link
      {"", {"/adb", "adb"}, std::nullopt},
      {"rel", {"rel/adb"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> probed;
    // The probe notes each path it is asked about. The result alone would not show that "rel/adb"
    // had been tried and then dropped, so the loop below checks the notes as well.
    FileProbe probe{[&](const std::string& p) {
                      probed.push_back(p);
                      PathInfo info;
                      if (c.executables.count(p) > 0) {
                        info.state = PathState::Exists;
                        info.isRegular = info.executable = true;
                      }
                      return info;
                    },
                    nullptr};
    EXPECT_EQ(lookPathPosix("adb", c.path, probe), c.want) << c.path;
    for (const std::string& p : probed) EXPECT_EQ(p.front(), '/') << c.path << " probed " << p;
  }
}

// These tests work with real files in a temp dir.
class AdbPathTest : public ::testing::Test {
 protected:
  // Just the path is set and no directory is made, which is why the fallback can be expected in
  // tests where no such file exists.
  void SetUp() override { w.ctx.session.workDir = tmp / "work"; }

  // Makes the parent directories too. The mode is set after the text is written, since a file with
  // read permission alone could not be opened for writing.
  std::string makeFile(const std::string& dir, bool executable) {
    std::filesystem::create_directories(tmp / dir);
    std::string path = tmp / (dir + "/adb");
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, executable ? std::filesystem::perms::owner_all
                                                  : std::filesystem::perms::owner_read);
    return path;
  }
  std::string fallback() const { return tmp / "work/platform-tools/adb"; }

  TempDir tmp;
  World w;
};

TEST_F(AdbPathTest, SearchPathBeatsWorkDirCopy) {
  makeFile("work/platform-tools", true);
  std::string onPath = makeFile("bin", true);
  // "/" binds tighter than "+", so this is two joined paths with a colon between them. The "empty"
  // directory is not created: a missing entry has to be passed over, not end the search.
  w.env.vars["PATH"] = tmp / "empty" + ":" + tmp / "bin";
  EXPECT_EQ(adbPath(w.ctx), onPath);
}

TEST_F(AdbPathTest, SkipsDirectoriesAndFilesThatCannotRun) {
  std::filesystem::create_directories(tmp / "d1/adb");  // a directory named adb
  makeFile("d2", false);
  std::string good = makeFile("d3", true);
  w.env.vars["PATH"] = tmp / "d1" + ":" + tmp / "d2" + ":" + tmp / "d3";
  EXPECT_EQ(adbPath(w.ctx), good);
}

TEST_F(AdbPathTest, FallsBackToWorkDirWithoutCheckingIt) {
  EXPECT_EQ(adbPath(w.ctx), fallback());  // PATH unset, nothing anywhere
  // An adb in the current directory alone is never used.
  makeFile("cwd", true);
  w.env.vars["PATH"] = tmp / "bin";
  EXPECT_EQ(adbPath(w.ctx), fallback());
  // Nor through a relative PATH entry, even one that really leads to it from here.
  std::string rel = std::filesystem::relative(tmp / "cwd", std::filesystem::current_path()).string();
  // Guards the case itself: with an absolute entry the next expectation would test something else.
  ASSERT_NE(rel.front(), '/');
  w.env.vars["PATH"] = rel;
  EXPECT_EQ(adbPath(w.ctx), fallback());
}

TEST_F(AdbPathTest, LooksUpAfreshOnEveryCall) {
  w.env.vars["PATH"] = tmp / "bin";
  EXPECT_EQ(adbPath(w.ctx), fallback());
  // PATH stays the same between the two calls and just the file is new, so a remembered first
  // answer would fail here.
  std::string later = makeFile("bin", true);
  EXPECT_EQ(adbPath(w.ctx), later);
}

// What the Windows rule asks of the file system, on this one: identity, not spelling.
TEST_F(AdbPathTest, SameFileSeesThroughLinksAndSpellings) {
  std::string adb = makeFile("bin", true);
  std::string other = makeFile("other", true);
  std::filesystem::create_directory_symlink(tmp / "bin", tmp / "link");
  Fs& fs = *w.fs;
  EXPECT_TRUE(fs.sameFile(adb, tmp / "link/adb"));
  EXPECT_TRUE(fs.sameFile(adb, tmp / "other/../bin/adb"));
  EXPECT_FALSE(fs.sameFile(adb, other));
  EXPECT_FALSE(fs.sameFile(adb, tmp / "missing"));
  // Equal spelling is not enough: a path that leads to no file is not the same file even as
  // itself.
  EXPECT_FALSE(fs.sameFile(tmp / "missing", tmp / "missing"));
}

// The Windows rule through the same seam: adb.exe on PATH, else the work directory's copy,
// joined with backslashes.
TEST(AdbPathWindows, LooksUpAdbExeThroughTheSeam) {
  struct Case {
    const char* name;
    std::set<std::string> files;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"on PATH", {"C:\\tools\\adb.exe"}, {{"PATH", "C:\\Windows;C:\\tools"}}, "C:\\tools\\adb.exe"},
      {"PATHEXT not needed for adb.exe", {"C:\\tools\\adb.exe"},
       {{"PATH", "C:\\tools"}, {"PATHEXT", ".COM"}}, "C:\\tools\\adb.exe"},
      {"only in the current directory", {"C:\\cwd\\adb.exe"}, {{"PATH", "C:\\tools"}},
       "D:\\work\\platform-tools\\adb.exe"},
      {"PATH unset", {"C:\\tools\\adb.exe"}, {}, "D:\\work\\platform-tools\\adb.exe"},
  };
  for (const Case& c : cases) {
    World w;
    // "C:\\cwd" is the fake disk's current directory. In the third case adb.exe is there but PATH
    // names C:\tools, so the answer is the copy under D:\work.
    testing::WindowsDisk disk(*w.fs, "C:\\cwd", c.files);
    Context ctx{System{w.console, w.processes, w.http, disk, w.clock, w.env, w.elevation, w.ports,
                       kWindowsPlatform},
                Session{}};
    ctx.session.workDir = "D:\\work";
    w.env.vars = c.env;
    EXPECT_EQ(adbPath(ctx), c.want) << c.name;
  }
}

// Output counts when the exit status is 0, and is then trimmed at both ends, multi-byte blanks
// included, while the "\r\n" between two lines stays. Blank output gives an empty string, which
// callers can tell from the "?" of a failure.
TEST(AdbShell, PassesFourArgumentsAndFoldsFailuresIntoQuestionMark) {
  struct Case {
    ProcessResult result;
    std::string want;
  } cases[] = {
      {exited(0, "  Pixel 7\r\n"), "Pixel 7"},
      {exited(0, "\xE3\x80\x80line 1\r\nline 2\n\xC2\xA0"), "line 1\r\nline 2"},
      {exited(0, ""), ""},
      {exited(0, " \r\n"), ""},
      {exited(1, "Pixel 7\n"), "?"},
      {exited(255, ""), "?"},
      {notStarted(), "?"},
  };
  for (const Case& c : cases) {
    World w;
    w.ctx.session.workDir = "/w";
    w.processes.handler = [&](const testing::ProcessCall&) { return c.result; };
    EXPECT_EQ(adbShell(w.ctx, "", "getprop ro.product.model"), c.want);
    // An assertion that stops the test, because calls[0] is read next.
    ASSERT_EQ(w.processes.calls.size(), 1u);
    const testing::ProcessCall& call = w.processes.calls[0];
    EXPECT_EQ(call.program, "/w/platform-tools/adb");
    // The empty serial keeps its place as an argument of its own, and the shell command with its
    // blank is one argument, not two.
    EXPECT_EQ(call.args,
              (std::vector<std::string>{"-s", "", "shell", "getprop ro.product.model"}));
    EXPECT_EQ(call.capture, Capture::Stdout);
  }
}

}  // namespace
}  // namespace talvorn
