// The real process runner, with the fake adb as the child (files in a temp dir).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "fakes.h"

namespace talvorn {
namespace {

using testing::TempDir;

class RealProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("FAKE_ADB_SCENARIO", (tmp / "scenario.json").c_str(), 1);
    setenv("FAKE_ADB_LOG", (tmp / "log.jsonl").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FAKE_ADB_SCENARIO");
    unsetenv("FAKE_ADB_LOG");
  }
  void scenario(const nlohmann::json& reply) {
    std::ofstream(tmp / "scenario.json") << nlohmann::json{{"default", reply}}.dump();
  }
  nlohmann::json lastCall() {
    std::ifstream log(tmp / "log.jsonl");
    std::string line, last;
    while (std::getline(log, line)) last = line;
    return nlohmann::json::parse(last);
  }
  TempDir tmp;
  std::unique_ptr<Processes> processes = makeProcesses();
};

TEST_F(RealProcesses, ArgumentsArriveUnchanged) {
  scenario({{"stdout", "out\n"}, {"stderr", "err\n"}, {"exit", 3}});
  std::vector<std::string> args{"-s", "", "shell", "getprop ro.product.model", "引号\"和\\反斜杠 "};
  ProcessResult r = processes->run(FAKE_ADB_PATH, args, Capture::Stdout);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "out\n");  // standard error is not collected
  std::ifstream log(tmp / "log.jsonl");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(nlohmann::json::parse(line)["argv"].get<std::vector<std::string>>(), args);
}

TEST_F(RealProcesses, LargeOutputOnBothStreamsDoesNotBlock) {
  const std::string out(3 << 20, 'o'), err(3 << 20, 'e');
  scenario({{"stdout", out}, {"stderr", err}});
  ProcessResult both = processes->run(FAKE_ADB_PATH, {"install"}, Capture::StdoutAndStderr);
  EXPECT_EQ(both.exitCode, 0);
  EXPECT_EQ(both.output, out + err);  // the child writes all of stdout first
  ProcessResult only = processes->run(FAKE_ADB_PATH, {"devices"}, Capture::Stdout);
  EXPECT_EQ(only.output, out);
}

// What adb gets here, an adb server it starts keeps for as long as it runs.
TEST_F(RealProcesses, ChildGetsItsStandardStreamsAndUsualSignalsOnly) {
  // Descriptors without close-on-exec, as libcurl's sockets are, and SIGPIPE ignored, as our
  // console does.
  int file = open("/dev/null", O_RDONLY);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  auto previous = signal(SIGPIPE, SIG_IGN);
  scenario({{"stdout", "ok\n"}});
  ProcessResult r = processes->run(FAKE_ADB_PATH, {"version"}, Capture::StdoutAndStderr);
  signal(SIGPIPE, previous);
  close(file);
  close(sock);
  ASSERT_EQ(r.exitCode, 0);
  nlohmann::json call = lastCall();
  EXPECT_EQ(call["inherited"], nlohmann::json::array()) << call.dump();
  EXPECT_EQ(call["ignored"], nlohmann::json::array());
}

TEST_F(RealProcesses, ChildThatCannotBeWaitedForIsAFailedRun) {
  // As under a launcher that leaves SIGCHLD ignored: the kernel reaps the child itself.
  signal(SIGCHLD, SIG_IGN);
  for (int exit : {0, 1}) {
    scenario({{"exit", exit}});
    EXPECT_EQ(processes->run(FAKE_ADB_PATH, {"version"}, Capture::Stdout).exitCode, -1) << exit;
  }
  // A runner made now puts SIGCHLD back to its default: exit statuses are known again.
  std::unique_ptr<Processes> fresh = makeProcesses();
  scenario({{"exit", 3}});
  EXPECT_EQ(fresh->run(FAKE_ADB_PATH, {"version"}, Capture::Stdout).exitCode, 3);
  signal(SIGCHLD, SIG_DFL);
}

TEST_F(RealProcesses, GrandchildHoldingThePipeIsNotWaitedFor) {
  // The child leaves a grandchild that holds the pipe for a minute, writes more than the
  // pipe holds and exits: the run ends with all the child wrote while the grandchild lives.
  const std::string out(1 << 20, 'o');
  const std::string pidFile = tmp / "grandchild.pid";
  scenario({{"stdout", out}, {"linger_ms", 60000}, {"linger_pid_file", pidFile}});
  ProcessResult r = processes->run(FAKE_ADB_PATH, {"start-server"}, Capture::StdoutAndStderr);
  const bool ended = std::filesystem::exists(pidFile + ".ended");
  pid_t grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  if (grandchild > 0) kill(grandchild, SIGKILL);
  EXPECT_FALSE(ended) << "the run waited for the grandchild";
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, out);
}

TEST_F(RealProcesses, MissingProgramIsAStartFailure) {
  ProcessResult r = processes->run(tmp / "no-such-adb", {"version"}, Capture::Stdout);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.startError.find("No such file or directory"), std::string::npos) << r.startError;
}

}  // namespace
}  // namespace talvorn
