// Benchmark driver: runs our verified download once with the real System parts, so that
// bench/run_bench.py can time it and read its peak memory like any other tool.
//
//   dl_bench <url> <sha256> <dst>
//
// Exit status 0 on success; otherwise the error goes to standard error and the status is 1.
// On success standard output says how long the digest check and the rename took after the
// client handed over the body's last block: "after-last-block-ms <ms>".
#include <chrono>
#include <cstdio>
#include <string>

#include "core/context.h"
#include "distribution/download.h"
#include "sys/real.h"

using namespace talvorn;

namespace {

using Steady = std::chrono::steady_clock;

// Passes everything on, noting when each block of the body has been taken.
class TimedHandler : public HttpHandler {
 public:
  TimedHandler(HttpHandler& inner, Steady::time_point& lastBlock) : inner_(inner), lastBlock_(lastBlock) {}
  bool onResponse(int status) override { return inner_.onResponse(status); }
  BodyResult onBody(std::string_view block) override {
    BodyResult result = inner_.onBody(block);
    lastBlock_ = Steady::now();
    return result;
  }
  void onProgress(int64_t received, int64_t total) override { inner_.onProgress(received, total); }

 private:
  HttpHandler& inner_;
  Steady::time_point& lastBlock_;
};

class TimedHttp : public Http {
 public:
  explicit TimedHttp(Http& inner) : inner_(inner) {}
  HttpOutcome get(const std::string& url, TimePoint deadline, HttpHandler& handler) override {
    TimedHandler timed(handler, lastBlock);
    return inner_.get(url, deadline, timed);
  }
  Steady::time_point lastBlock;

 private:
  Http& inner_;
};

}  // namespace

int main(int argc, char** argv) {
  auto console = makeConsole();
  auto processes = makeProcesses();
  auto realHttp = makeHttp();
  TimedHttp http(*realHttp);
  auto fs = makeFs();
  auto clock = makeClock();
  auto env = makeEnvironment();
  auto elevation = makeElevation();
  auto ports = makePorts();
  Context ctx{System{*console, *processes, http, *fs, *clock, *env, *elevation, *ports}, Session{}};

  if (argc != 4) {
    std::fputs("usage: dl_bench <url> <sha256> <dst>\n", stderr);
    return 2;
  }
  Status err = downloadWithVerify(ctx, clock->now() + std::chrono::minutes(10), argv[1], argv[2], argv[3]);
  if (!err) {
    std::printf("after-last-block-ms %.3f\n",
                std::chrono::duration<double, std::milli>(Steady::now() - http.lastBlock).count());
    return 0;
  }
  std::fprintf(stderr, "%s\n", err->message().c_str());
  return 1;
}
