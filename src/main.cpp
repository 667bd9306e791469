#include "app/apk_trust.h"
#include "pipeline/options.h"
#include "steps.h"
#include "sys/real.h"

int main(int argc, char** argv) {
  using namespace talvorn;
  // Before anything else: nothing may load a DLL from the executable's folder.
  restrictLibrarySearch();
  nameLocalTimeZone();  // first: no thread exists yet
  RealSystem real;
  Context ctx{real.system(), Session{}};
  ctx.session.pinnedSigners = signerList(TALVORN_APK_SIGNERS);
  return runProgram(ctx, programArgs(argc, argv), stepList());
}
