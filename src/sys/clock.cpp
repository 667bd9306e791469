/*
 * Converts the current time to local calendar fields; the platforms' calls take opposite argument
 * orders.
 */
#include <ctime>

#include "sys/system.h"

namespace talvorn {

std::tm Clock::localTime() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  return local;
}

}  // namespace talvorn
