#include <gtest/gtest.h>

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
    EXPECT_EQ(std::filesystem::exists(tmp / "talvorn/talvorn.apk"), !newExists);
    EXPECT_EQ(std::filesystem::exists(tmp / "talvorne"), newExists);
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
  EXPECT_EQ(perms & std::filesystem::perms::others_write, std::filesystem::perms::none);
}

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

}  // namespace
}  // namespace talvorn
