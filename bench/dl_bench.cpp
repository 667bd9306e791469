// Benchmark driver: runs our verified download once with the real System parts, so that
// bench/run_bench.py can time it and read its peak memory like any other tool.
//
//   dl_bench <url> <sha256> <dst>
//
// Exit status 0 on success; otherwise the error goes to standard error and the status is 1.
#include <cstdio>
#include <string>

#include "core/context.h"
#include "distribution/download.h"
#include "sys/real.h"

using namespace talvorn;

int main(int argc, char** argv) {
  auto console = makeConsole();
  auto processes = makeProcesses();
  auto http = makeHttp();
  auto fs = makeFs();
  auto clock = makeClock();
  auto env = makeEnvironment();
  auto elevation = makeElevation();
  Context ctx{System{*console, *processes, *http, *fs, *clock, *env, *elevation}, Session{}};

  if (argc != 4) {
    std::fputs("usage: dl_bench <url> <sha256> <dst>\n", stderr);
    return 2;
  }
  Status err = downloadWithVerify(ctx, clock->now() + std::chrono::minutes(10), argv[1], argv[2], argv[3]);
  if (!err) return 0;
  std::fprintf(stderr, "%s\n", err->message().c_str());
  return 1;
}
