#pragma once

// For the Windows test helpers: start a program that shares this process's standard handles.

#include <windows.h>

#include <string>

// CreateProcessW(app, cmdLine) with this process's standard input, output and error passed
// on (through inheritable copies, closed here again once the child has its own), the given
// creation flags, our environment, and `cwd` (null: ours). False when the program could not
// start, with GetLastError() telling why; `pi` is the caller's to close otherwise.
inline bool startWithOurStdHandles(const std::wstring& app, std::wstring cmdLine, DWORD flags,
                                   const wchar_t* cwd, PROCESS_INFORMATION& pi) {
  auto inheritable = [](DWORD which) -> HANDLE {
    HANDLE h = GetStdHandle(which);
    HANDLE dup = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
      return nullptr;
    return dup;
  };
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(STD_INPUT_HANDLE);
  si.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  si.hStdError = inheritable(STD_ERROR_HANDLE);
  BOOL started = CreateProcessW(app.c_str(), cmdLine.data(), nullptr, nullptr, TRUE, flags,
                                nullptr, cwd, &si, &pi);
  DWORD err = GetLastError();
  // Only the child may hold the pipes now, so a reader sees their end when it exits.
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    if (h != nullptr) CloseHandle(h);
  SetLastError(err);
  return started;
}
