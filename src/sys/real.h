#pragma once

// Factories for this platform's real System parts (src/sys/posix or src/sys/windows).

#include <memory>

#include "sys/system.h"

namespace talvorn {

std::unique_ptr<Console> makeConsole();
std::unique_ptr<Processes> makeProcesses();
std::unique_ptr<Http> makeHttp();
std::unique_ptr<Fs> makeFs();
std::unique_ptr<Clock> makeClock();
std::unique_ptr<Environment> makeEnvironment();
std::unique_ptr<Elevation> makeElevation();

}  // namespace talvorn
