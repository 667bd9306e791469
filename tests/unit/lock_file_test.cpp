// The work directory's lock on the real POSIX file system, in a temp dir: what it does with
// whatever stands at the lock file's path.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fakes.h"
#include "sys/real.h"

namespace talvorn {
namespace {

using testing::readAll;
using testing::TempDir;
using testing::writeFile;

// Runs `check` as a user who may not write a file of mode 0444: here, or, when the tests run
// as root (who may write anything), as nobody in a child process. Its status, 0 when all held.
int asUnprivileged(const std::function<int()>& check) {
  if (geteuid() != 0) return check();
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(check());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 101;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

TEST(PosixLockFile, OurIdReplacesALongerOneAndASecondAttemptReadsIt) {
  TempDir tmp;
  const std::string path = tmp / "talvorn.lock";
  writeFile(path, "1234567890123\n");
  auto fs = makeFs();
  LockAttempt first = fs->lockFile(path);
  ASSERT_TRUE(first.lock) << (first.error ? first.error->message() : "");
  const std::string id = std::to_string(getpid()) + "\n";
  EXPECT_EQ(readAll(path), id);
  LockAttempt second = fs->lockFile(path);
  EXPECT_TRUE(second.busy);
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.holder, id);
}

// A file left by a run under root (here one that this user cannot write) is locked all the
// same, through a read-only descriptor, and keeps what it holds.
TEST(PosixLockFile, FileThatCannotBeWrittenIsLockedReadOnly) {
  TempDir tmp;
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  const std::string path = tmp / "talvorn.lock";
  writeFile(path, "4242\n");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  int status = asUnprivileged([&] {
    auto fs = makeFs();
    LockAttempt first = fs->lockFile(path);
    if (!first.lock || first.busy || first.notRegular || first.error) return 1;
    LockAttempt second = fs->lockFile(path);
    if (!second.busy || second.lock || second.holder != "4242\n") return 2;
    if (readAll(path) != "4242\n") return 3;
    first.lock.reset();
    if (!fs->lockFile(path).lock) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Nothing that is not a regular file is locked, opened through or written.
TEST(PosixLockFile, WhatIsNoRegularFileIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const TempDir& tmp)> make;
  } cases[] = {
      {"directory", [](const std::string& p, const TempDir&) { std::filesystem::create_directory(p); }},
      {"link to a file",
       [](const std::string& p, const TempDir& tmp) { std::filesystem::create_symlink(tmp / "target", p); }},
      {"link to nothing",
       [](const std::string& p, const TempDir& tmp) { std::filesystem::create_symlink(tmp / "missing", p); }},
      {"link to a folder",
       [](const std::string& p, const TempDir& tmp) { std::filesystem::create_directory_symlink(tmp.path(), p); }},
      {"fifo", [](const std::string& p, const TempDir&) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    writeFile(tmp / "target", "kept");
    const std::string path = tmp / "talvorn.lock";
    c.make(path, tmp);
    LockAttempt attempt = makeFs()->lockFile(path);
    EXPECT_TRUE(attempt.notRegular) << c.name;
    EXPECT_FALSE(attempt.lock) << c.name;
    EXPECT_FALSE(attempt.busy) << c.name;
    EXPECT_FALSE(attempt.error) << c.name;
    EXPECT_EQ(readAll(tmp / "target"), "kept") << c.name;
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing")) << c.name;
  }
}

}  // namespace
}  // namespace talvorn
