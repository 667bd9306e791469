// The real process runner, with the fake adb as the child (files in a temp dir).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
  // Standard error first, more than a pipe holds: a runner that read one stream at a time
  // would wait on a child blocked writing the other.
  const std::string out(700 << 10, 'o'), err(300 << 10, 'e');
  scenario({{"writes", nlohmann::json::array({nlohmann::json::array({"stderr", err})})}, {"stdout", out}});
  ProcessResult both = processes->run(FAKE_ADB_PATH, {"install"}, Capture::StdoutAndStderr);
  EXPECT_EQ(both.exitCode, 0);
  EXPECT_EQ(both.output, err + out);
  EXPECT_FALSE(both.truncated);
  ProcessResult apart = processes->run(FAKE_ADB_PATH, {"install"}, Capture::Apart);
  EXPECT_EQ(apart.exitCode, 0);
  EXPECT_EQ(apart.output, out);
  EXPECT_EQ(apart.errorOutput, err);
  EXPECT_FALSE(apart.truncated);
  ProcessResult only = processes->run(FAKE_ADB_PATH, {"devices"}, Capture::Stdout);
  EXPECT_EQ(only.output, out);
  EXPECT_TRUE(only.errorOutput.empty());
}

TEST_F(RealProcesses, EachStreamKeepsAtMostTheCapAndTheChildRunsToItsEnd) {
  // 16 MiB on each stream: what is past the cap is read and dropped, so the child is never
  // blocked and exits with its own status.
  const std::string block = "0123456789abcdef" + std::string(4080, 'x');
  scenario({{"repeat", nlohmann::json::array({nlohmann::json::array({"stdout", block, 4096}),
                                              nlohmann::json::array({"stderr", block, 4096})})},
            {"exit", 7}});
  for (Capture capture : {Capture::Stdout, Capture::StdoutAndStderr, Capture::Apart}) {
    ProcessResult r = processes->run(FAKE_ADB_PATH, {"shell", "getprop"}, capture);
    SCOPED_TRACE(static_cast<int>(capture));
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_TRUE(r.truncated);
    ASSERT_EQ(r.output.size(), kMaxCapturedOutput);
    EXPECT_EQ(r.output.substr(0, 2 * block.size()), block + block);  // the beginning is what is kept
    EXPECT_EQ(r.errorOutput.size(), capture == Capture::Apart ? kMaxCapturedOutput : 0);
  }
}

TEST_F(RealProcesses, ChildPastItsTimeLimitIsKilled) {
  // It answers, then never returns (a dpm that hangs): killed at the limit, with what it
  // said kept. The child would sleep ten minutes; the run must come back long before that.
  scenario({{"stdout", "partial\n"}, {"stderr", "warn\n"}, {"then_sleep_ms", 600000}});
  auto start = std::chrono::steady_clock::now();
  // Beats while it runs: at least one comes before the limit (it is shorter than the limit).
  int beats = 0;
  ProcessResult r = processes->run(FAKE_ADB_PATH, {"shell", "dpm"}, Capture::Apart,
                                   RunOptions{std::chrono::milliseconds(200), std::chrono::milliseconds(50),
                                              [&beats] { ++beats; }});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(beats, 1);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "partial\n");
  EXPECT_EQ(r.errorOutput, "warn\n");
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::minutes(5));

  // Within its limit a run is untouched by it.
  scenario({{"stdout", "ok\n"}, {"exit", 2}});
  ProcessResult quick = processes->run(FAKE_ADB_PATH, {"shell", "dpm"}, Capture::Stdout,
                                       RunOptions{std::chrono::minutes(5)});
  EXPECT_FALSE(quick.timedOut);
  EXPECT_EQ(quick.exitCode, 2);
  EXPECT_EQ(quick.output, "ok\n");
}

TEST_F(RealProcesses, ChildIsEndedWhenTheCallerSaysStop) {
  // A batch that gives a phone up: the stop is asked at each beat, and the third one ends
  // the child (no limit set), with what it said kept and no exit status.
  scenario({{"stdout", "partial\n"}, {"then_sleep_ms", 600000}});
  int asked = 0;
  RunOptions options;
  options.beat = std::chrono::milliseconds(20);
  options.stop = [&asked] { return ++asked == 3; };
  ProcessResult r = processes->run(FAKE_ADB_PATH, {"install", "a.apk"}, Capture::Stdout, options);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "partial\n");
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

TEST_F(RealProcesses, LastBurstBeforeTheExitIsKept) {
  // The child stops this process, writes half a MiB (more than one read takes) and exits; we
  // resume only once it has exited. The runner sees the exit at its first look, so all but
  // one read of the burst comes from what it takes from the pipe after the exit.
  const size_t burst = size_t{1} << 19;
  scenario({{"burst_while_runner_stopped", burst}});
  ProcessResult r = processes->run(FAKE_ADB_PATH, {"version"}, Capture::Stdout);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.size(), burst);
  EXPECT_EQ(r.output.find_first_not_of('b'), std::string::npos);
}

TEST_F(RealProcesses, MissingProgramIsAStartFailure) {
  ProcessResult r = processes->run(tmp / "no-such-adb", {"version"}, Capture::Stdout);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.startError.find("No such file or directory"), std::string::npos) << r.startError;
}

}  // namespace
}  // namespace talvorn
