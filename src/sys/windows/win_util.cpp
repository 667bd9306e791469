/*
 * Converts text between UTF-8 and UTF-16 and words Windows error codes; sysError builds on
 * systemMessage, whose wide text goes through narrow.
 */
#include "sys/windows/win_util.h"

#include "sys/utf16.h"

namespace talvorn::win {

// narrow reads wchar_t storage in place as char16_t, so the units must be equally large.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring wide(std::string_view s) {
  std::u16string u = utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view s) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the call stores the address of its own buffer in buf, hence the cast;
  // LocalFree must release it.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  // A code without system text still yields a message: 99999 would give "error 99999".
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

Error sysError(std::string_view op, std::string_view path, DWORD code) {
  std::string msg(op);
  msg += ' ';
  msg.append(path);
  msg += ": ";
  msg += systemMessage(code);
  return Error(std::move(msg));
}

}  // namespace talvorn::win
