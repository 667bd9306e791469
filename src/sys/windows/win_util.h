#pragma once

// Small helpers shared by the Windows System parts.

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace talvorn::win {

// UTF-8 <-> the API's UTF-16 (wchar_t is 16 bits on Windows).
std::wstring wide(std::string_view s);
std::string narrow(std::wstring_view s);

// The system's own text for an error code, without the trailing line end.
std::string systemMessage(DWORD code);

// "<op> <path>: <system text>", the form every file error takes.
Error sysError(std::string_view op, std::string_view path, DWORD code);

// Owns one kernel handle and closes it; null and INVALID_HANDLE_VALUE both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }  // for an API that hands the handle back through a pointer
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace talvorn::win
