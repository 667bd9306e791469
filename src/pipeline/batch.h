#pragma once

// Batch mode: one sitting prepares every phone that is plugged in. The steps that concern the
// PC (administrator rights, adb, the APK) and the deep-mode decision come once; then each
// phone is configured as soon as it is ready, side by side with the others, every line
// naming it by its running number and serial. A phone that fails is recorded and the batch
// goes on. The CSV file in the work directory is brought up to date as each phone ends; a
// summary table and a closing line that counts what was done end the batch.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "pipeline/batch_report.h"
#include "pipeline/phone_run.h"
#include "pipeline/pipeline.h"
#include "sys/interrupts.h"

namespace talvorn {

// The command-line argument that starts a batch.
inline constexpr char kBatchArg[] = "--batch";

// Exit status of a batch ended by Ctrl-C, SIGINT, SIGTERM, SIGHUP or a console close event.
inline constexpr int kInterruptedStatus = 130;

// Runs `work` on a new thread that nobody joins; false (and nothing runs) when the system
// cannot create one.
bool startDetachedThread(std::function<void()> work);

struct BatchOptions {
  // Phones configured side by side at most, each on a thread with adb processes of its own
  // (install and dexopt run on the phone's CPU; the PC's share is small).
  int parallelPhones = 16;
  // Starts a phone's worker; false when it cannot, and the phone is then configured on the
  // main thread.
  std::function<bool(std::function<void()>)> startThread = startDetachedThread;
  // Ctrl-C and its kin, armed once the phones are taken: they end the batch like a "no".
  std::shared_ptr<Interrupts> interrupts = makeInterrupts();
};

// Steps 1, 2 and 4 of the assistant with their titles; step 1 passes --batch on to an
// elevated relaunch, so that the new window is a batch too.
std::vector<stepEntry> batchSetupSteps();

// The whole batch: banner with the batch line, work directory, `setup` under the pipeline's
// usual failure handling (a no to "continue?" ends the program), the deep-mode decision, the
// phones as they come until the operator stops waiting or input ends, the summary. Returns
// the exit status: 1 when the work directory cannot be created or the device listing kept
// failing (three tries over about 10 seconds), kInterruptedStatus
// after an interrupt (the process is ended with it, through Elevation::exitProcess, when a
// phone's worker is still busy), else 0.
int runBatch(Context& ctx, const std::vector<stepEntry>& setup, const BatchOptions& options = {});

}  // namespace talvorn
