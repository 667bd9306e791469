#include <ctime>

#ifndef _WIN32
#include <stdlib.h>
#endif

#include "sys/real.h"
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

void nameLocalTimeZone() {
#ifndef _WIN32
  if (getenv("TZ") == nullptr && setenv("TZ", ":/etc/localtime", 0) == 0) tzset();
#endif
}

}  // namespace talvorn
