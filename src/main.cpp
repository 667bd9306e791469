#include <string_view>

#include "pipeline/batch.h"
#include "pipeline/pipeline.h"
#include "sys/real.h"

int main(int argc, char** argv) {
  using namespace talvorn;
  RealSystem real;
  Context ctx{real.system(), Session{}};
  if (argc == 2 && std::string_view(argv[1]) == kBatchArg) return runBatch(ctx, batchSetupSteps());
  return runAssistant(ctx, stepList());
}
