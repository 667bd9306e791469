// The real process runner, with the fake adb as the child (files in a temp dir).

#include <gtest/gtest.h>
#include <stdlib.h>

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

TEST_F(RealProcesses, MissingProgramIsAStartFailure) {
  ProcessResult r = processes->run(tmp / "no-such-adb", {"version"}, Capture::Stdout);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.startError.find("No such file or directory"), std::string::npos) << r.startError;
}

}  // namespace
}  // namespace talvorn
