#pragma once

// Batch mode: one sitting prepares every phone that is plugged in. The steps that concern the
// PC (administrator rights, adb, the APK) and the deep-mode decision come once; then each
// ready phone that this batch has not handled yet gets the per-phone steps (compatibility
// gate, install or update with restart, device owner when chosen, the check-list), compactly
// and with every line naming the phone. A phone that fails is recorded and the batch goes on.
// A summary table and a CSV file in the work directory end the batch.

#include <string>
#include <vector>

#include "core/context.h"
#include "pipeline/batch_report.h"
#include "pipeline/pipeline.h"

namespace talvorn {

// The command-line argument that starts a batch.
inline constexpr char kBatchArg[] = "--batch";

struct BatchOptions {
  // Phones configured side by side at most, each on a worker thread with adb processes of its
  // own; the operator still reads one phone's lines after the other's, and answers every
  // question on the main thread. 1 configures one phone at a time.
  int parallelPhones = 4;
};

// Steps 1, 2 and 4 of the assistant with their titles; step 1 passes --batch on to an
// elevated relaunch, so that the new window is a batch too.
std::vector<stepEntry> batchSetupSteps();

// The whole batch: banner with the batch line, work directory, `setup` under the pipeline's
// usual failure handling (a no to "continue?" ends the program), the deep-mode decision, the
// phones as they come until the operator stops waiting or input ends, the summary. Returns
// the exit status: 1 only when the work directory cannot be created.
int runBatch(Context& ctx, const std::vector<stepEntry>& setup, const BatchOptions& options = {});

// One phone's steps on `serial` with what the batch settled: prints the phone's block (the
// caller's console marks the lines) and returns its record. Asks the operator only the
// install's retry question.
struct BatchPlan {
  std::string apkPath;
  int64_t apkVer = 0;
  bool deepMode = false;
};
PhoneRecord configurePhone(Context& ctx, const std::string& serial, const BatchPlan& plan);

}  // namespace talvorn
