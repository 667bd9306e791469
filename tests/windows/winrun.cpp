// winrun <request.json>: starts one program with an exact environment and current directory,
// passes on its own standard handles, and exits with the program's exit status.
//   {"program": "Z:\\...\\talvorn.exe", "args": [...], "cwd": "Z:\\...",
//    "env": {"LOCALAPPDATA": "Z:\\...", "USERPROFILE": null},   (null: unset)
//    "newConsole": true}   (a console window of its own, as from the desktop; no handles passed)
// Wine fills PATH, LOCALAPPDATA and USERPROFILE from its own prefix whatever the Unix
// environment says, so the tests set them here, on the Windows side.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "std_handles.h"
#include "sys/command_line.h"
#include "sys/windows/win_util.h"

using nlohmann::json;
using talvorn::win::wide;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: winrun <request.json>\n");
    return 125;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json request = json::parse(text, nullptr, false);
  if (request.is_discarded()) {
    fprintf(stderr, "winrun: bad request\n");
    return 125;
  }

  const json env = request.contains("env") ? request["env"] : json::object();
  for (auto it = env.begin(); it != env.end(); ++it) {
    const std::string& name = it.key();
    const json& value = it.value();
    if (value.is_null())
      SetEnvironmentVariableW(wide(name).c_str(), nullptr);
    else
      SetEnvironmentVariableW(wide(name).c_str(), wide(value.get<std::string>()).c_str());
  }

  std::string program = request.at("program").get<std::string>();
  std::vector<std::string> args = request.value("args", std::vector<std::string>{});
  std::wstring cmdLine = wide(talvorn::windowsCommandLine(program, args));
  std::wstring cwd = wide(request.value("cwd", std::string()));

  // A console of its own stands for a double-click from the desktop: no handles passed on.
  const bool newConsole = request.value("newConsole", false);
  PROCESS_INFORMATION pi{};
  bool started;
  if (newConsole) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started = CreateProcessW(wide(program).c_str(), cmdLine.data(), nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE, nullptr,
                             cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  } else {
    started = startWithOurStdHandles(wide(program), cmdLine, CREATE_UNICODE_ENVIRONMENT,
                                     cwd.empty() ? nullptr : cwd.c_str(), pi);
  }
  if (!started) {
    fprintf(stderr, "winrun: cannot start %s: %lu\n", program.c_str(), GetLastError());
    return 126;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
