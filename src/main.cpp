#include "pipeline/pipeline.h"
#include "sys/real.h"

int main() {
  using namespace talvorn;
  RealSystem real;
  Context ctx{real.system(), Session{}};
  return runAssistant(ctx, stepList());
}
