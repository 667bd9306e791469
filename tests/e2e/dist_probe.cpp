// Test driver: runs one distribution call with the real System parts and prints its outcome.
//
//   dist_probe manifest <seconds>                       fetchManifest
//   dist_probe download <seconds> <url> <sha256> <dst>  downloadWithVerify
//   dist_probe sha <path>                               inspectApk's SHA-256 of any file
//
// <seconds> sets the deadline from now. Output after whatever the call itself prints:
// "OK" (a manifest adds one "ENTRY key|url|sha256|size|versionCode" line per file), or
// "ERROR: <message>" followed by "CAUSE: <message>" for each wrapped cause; for sha,
// "SHA <digest>" or "SHA-FAILED".
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "distribution/apk_signature.h"
#include "distribution/download.h"
#include "distribution/manifest.h"
#include "sys/real.h"

using namespace talvorn;

namespace {

int report(Console& out, const Status& err) {
  if (!err) {
    out.write("OK\n");
    return 0;
  }
  out.write("ERROR: " + err->message() + "\n");
  for (const Error* c = err->cause(); c != nullptr; c = c->cause())
    out.write("CAUSE: " + c->message() + "\n");
  return 1;
}

int usage(Console& out) {
  out.write("usage: dist_probe manifest <s> | download <s> <url> <sha256> <dst> | sha <path>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  RealSystem real;
  Context ctx{real.system(), Session{}};
  Console* console = &ctx.sys.console;
  Fs* fs = &ctx.sys.fs;
  Clock* clock = &ctx.sys.clock;

  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "sha" && argc == 3) {
    ApkFacts facts;
    const bool read = !inspectApk(*fs, argv[2], facts);
    console->write(read ? "SHA " + facts.sha256 + "\n" : "SHA-FAILED\n");
    return read ? 0 : 1;
  }
  if ((cmd == "manifest" && argc == 3) || (cmd == "download" && argc == 6)) {
    TimePoint deadline = clock->now() + std::chrono::seconds(std::atoi(argv[2]));
    if (cmd == "download") return report(*console, downloadWithVerify(ctx, deadline, argv[3], argv[4], argv[5]));
    dlManifest m;
    int rc = report(*console, fetchManifest(ctx, deadline, m));
    for (const auto& [key, e] : m.Files)
      console->write("ENTRY " + key + "|" + e.URL + "|" + e.Sha256 + "|" + std::to_string(e.Size) +
                     "|" + std::to_string(e.VersionCode) + "\n");
    return rc;
  }
  return usage(*console);
}
