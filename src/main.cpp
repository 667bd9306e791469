#include "pipeline/pipeline.h"
#include "sys/real.h"

int main() {
  using namespace talvorn;
  auto console = makeConsole();
  auto processes = makeProcesses();
  auto http = makeHttp();
  auto fs = makeFs();
  auto clock = makeClock();
  auto env = makeEnvironment();
  auto elevation = makeElevation();
  Context ctx{System{*console, *processes, *http, *fs, *clock, *env, *elevation}, Session{}};
  return runAssistant(ctx, stepList());
}
