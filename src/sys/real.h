#pragma once

// Factories for this platform's real System parts (src/sys/posix or src/sys/windows).

#include <memory>
#include <string>
#include <vector>

#include "sys/system.h"

namespace talvorn {

// The program's arguments after its name, as UTF-8. On Windows they are read from the UTF-16
// command line, since `argv` there is in the ANSI code page and loses other characters.
std::vector<std::string> programArgs(int argc, char** argv);

// Called first in main, before anything could load a library. On Windows every DLL loaded
// from then on (the delay-loaded system DLLs, and what system DLLs load in turn) comes from
// the system folder only, never from the executable's or the current folder. Elsewhere it
// does nothing.
void restrictLibrarySearch();

// Names the local time zone for the C library once, at program start before any thread
// exists (setting the environment is safe only then). POSIX, with TZ unset: TZ becomes
// ":/etc/localtime", the zone glibc would read anyway (children inherit it under that name);
// glibc then loads the file once instead of looking at it again on every mktime, which libzip
// calls for each entry of an archive's central directory. Nothing on Windows.
void nameLocalTimeZone();

std::unique_ptr<Console> makeConsole();
std::unique_ptr<Processes> makeProcesses();
std::unique_ptr<Http> makeHttp();
std::unique_ptr<Fs> makeFs();
std::unique_ptr<Clock> makeClock();
std::unique_ptr<Environment> makeEnvironment();
std::unique_ptr<Elevation> makeElevation();
std::unique_ptr<Ports> makePorts();

// All of this platform's real parts, owned together; system() hands out the seam.
class RealSystem {
 public:
  System system() {
    return System{*console_, *processes_, *http_, *fs_, *clock_, *env_, *elevation_, *ports_};
  }

 private:
  std::unique_ptr<Console> console_ = makeConsole();
  std::unique_ptr<Processes> processes_ = makeProcesses();
  std::unique_ptr<Http> http_ = makeHttp();
  std::unique_ptr<Fs> fs_ = makeFs();
  std::unique_ptr<Clock> clock_ = makeClock();
  std::unique_ptr<Environment> env_ = makeEnvironment();
  std::unique_ptr<Elevation> elevation_ = makeElevation();
  std::unique_ptr<Ports> ports_ = makePorts();
};

}  // namespace talvorn
