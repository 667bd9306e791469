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

}  // namespace talvorn::win
