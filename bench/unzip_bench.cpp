// Benchmark driver: runs our extraction once, so that bench/run_bench.py can time it and read
// its peak memory like unzip's. Linked apart from the download driver so that its start-up
// does not load the HTTPS stack, which an extraction never uses.
//
//   unzip_bench <zip> <dest>
//
// Exit status 0 on success; otherwise the error goes to standard error and the status is 1.
#include <cstdio>

#include "distribution/zip.h"
#include "sys/real.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: unzip_bench <zip> <dest>\n", stderr);
    return 2;
  }
  auto fs = talvorn::makeFs();
  talvorn::Status err = talvorn::extractZip(*fs, argv[1], argv[2]);
  if (!err) return 0;
  std::fprintf(stderr, "%s\n", err->message().c_str());
  return 1;
}
