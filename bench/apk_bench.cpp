// Benchmark driver: reads one APK with inspectApk and the real file system, so that
// bench/apk_bench.py can time it beside sha256sum of the same file.
//
//   apk_bench <apk>
//
// Prints "<sha256> <scheme> <signer,...>" and exits 0; on an error the message goes to
// standard error and the status is 1.
#include <cstdio>
#include <string>

#include "distribution/apk_signature.h"
#include "sys/real.h"

using namespace talvorn;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: apk_bench <apk>\n");
    return 2;
  }
  auto fs = makeFs();
  ApkFacts facts;
  if (Status err = inspectApk(*fs, argv[1], facts)) {
    std::fprintf(stderr, "%s\n", err->message().c_str());
    return 1;
  }
  std::string signers;
  for (const std::string& s : facts.signers) signers += (signers.empty() ? "" : ",") + s;
  std::printf("%s %d %s\n", facts.sha256.c_str(), facts.scheme, signers.empty() ? "-" : signers.c_str());
  return 0;
}
