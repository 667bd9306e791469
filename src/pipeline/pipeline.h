#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "steps.h"

namespace talvorn {

// The lines that explain a failure (why, what to do), each on its own line under the
// failure line, indented like the step's own.
void printNotes(Console& console, const Error& err);

// The failure line "    [失败] <message>" (outside text in it made printable, CR LF kept)
// and its notes: how every failure reaches the operator, in the single run and the batch.
void printFailure(Console& console, const Error& err);

// Runs `steps` in order, each under its title, with the failure line, the device-owner
// advice (after the step whose id is Owner) and the "continue?" question. False when the operator answered no ("已中止。" is
// then printed and no later step runs).
bool runStepSequence(Context& ctx, const std::vector<stepEntry>& steps);

// runStepSequence, then the closing line when the end was reached; returns the exit status
// (always 0: a "no" ends the run early but normally).
int runSteps(Context& ctx, const std::vector<stepEntry>& steps);

// Prints the banner, with `modeLine` (a whole line, or "") inside its frame, settles the
// work directory and takes its lock. False when the directory cannot be created or another
// run holds it: one line says which, and the program must end with status 1.
bool startAssistant(Context& ctx, std::string_view modeLine);

// The whole program: banner, work directory (exit status 1 when it cannot be created), the
// step list. Returns the process's exit status.
int runAssistant(Context& ctx, const std::vector<stepEntry>& steps);

}  // namespace talvorn
