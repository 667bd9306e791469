#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"

namespace talvorn {

struct stepEntry {
  std::string name;                      // console title; also identifies the device-owner step
  std::function<Status(Context&)> run;   // empty Status = success
};

// The fixed list of steps, in order.
std::vector<stepEntry> stepList();

// Runs `steps` in order with the failure line, advice and "continue?" question; returns the
// exit status (always 0: a "no" ends the run early but normally).
int runSteps(Context& ctx, const std::vector<stepEntry>& steps);

// The whole program: banner, work directory (exit status 1 when it cannot be created), the
// step list. Returns the process's exit status.
int runAssistant(Context& ctx, const std::vector<stepEntry>& steps);

}  // namespace talvorn
