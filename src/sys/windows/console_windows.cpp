// Console on Windows: a console gets UTF-16 (WriteConsoleW / ReadConsoleW), so Chinese text
// shows whatever the console's code page; a pipe or file gets the UTF-8 bytes unchanged.
#include <windows.h>

#include <utility>

#include "sys/interrupts.h"
#include "sys/line_reader.h"
#include "sys/real.h"
#include "sys/windows/win_util.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace talvorn {

namespace {

bool enableVirtualTerminal(HANDLE out) {
  DWORD mode = 0;
  if (!GetConsoleMode(out, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool isConsole(HANDLE h) {
  DWORD mode;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

class WindowsConsole : public Console {
 public:
  WindowsConsole()
      : out_(GetStdHandle(STD_OUTPUT_HANDLE)),
        in_(GetStdHandle(STD_INPUT_HANDLE)),
        outConsole_(isConsole(out_)),
        inConsole_(isConsole(in_)),
        vt_(outConsole_ && enableVirtualTerminal(out_)) {}

  void write(std::string_view text) override {
    if (text.empty() || out_ == nullptr || out_ == INVALID_HANDLE_VALUE) return;
    if (outConsole_) {
      std::wstring w = win::wide(text);
      const wchar_t* p = w.data();
      DWORD left = static_cast<DWORD>(w.size());
      while (left > 0) {
        DWORD n = 0;
        if (!WriteConsoleW(out_, p, left, &n, nullptr) || n == 0) return;
        p += n;
        left -= n;
      }
      return;
    }
    while (!text.empty()) {
      DWORD n = 0;
      DWORD chunk = text.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(text.size());
      if (!WriteFile(out_, text.data(), chunk, &n, nullptr) || n == 0) return;
      text.remove_prefix(n);
    }
  }

  std::optional<std::string> readLine() override {
    return reader_.next([this](std::string& buffer) {
      return inConsole_ ? readConsole(buffer) : readFile(buffer);
    });
  }

  bool interactive() const override { return outConsole_; }
  bool inputInteractive() const override { return inConsole_; }
  int columns() const override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!outConsole_ || !GetConsoleScreenBufferInfo(out_, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
  }
  // Windows 10 and later take ANSI sequences once asked to; Windows 7's console does not,
  // and gets the one-line form.
  bool redraws() const override { return vt_; }

  // Windows made the console for this process when no other process is attached to it: cmd
  // or PowerShell would be listed too, and keep the window after we end.
  bool ownsWindow() const override {
    DWORD list[2];
    return GetConsoleProcessList(list, 2) == 1;
  }

 private:
  // False at the end of input or on a read error: no answer can come any more.
  bool readFile(std::string& buffer) {
    if (in_ == nullptr || in_ == INVALID_HANDLE_VALUE) return false;
    char chunk[4096];
    DWORD n = 0;
    if (!ReadFile(in_, chunk, sizeof chunk, &n, nullptr) || n == 0) return false;
    buffer.append(chunk, n);
    return true;
  }

  bool readConsole(std::string& buffer) {
    wchar_t chunk[4096];
    DWORD n = 0;
    // Ctrl-C or Ctrl-Break typed during the read ends it with nothing read and
    // ERROR_OPERATION_ABORTED (a success, on most Windows versions), while the control handler
    // runs on a thread of its own, perhaps not yet. That is no end of input: read on. The
    // handler then either ends the process (nothing armed) or records the interrupt and
    // cancels this read again, which ends the wait for an answer.
    for (int aborted = 0;; ++aborted) {
      SetLastError(ERROR_SUCCESS);
      const BOOL ok = ReadConsoleW(in_, chunk, 4096, &n, nullptr);
      if (ok && n > 0) break;
      if (GetLastError() != ERROR_OPERATION_ABORTED || interruptArrived() || aborted >= kAbortedReads)
        return false;
    }
    // Ctrl+Z typed at the start of a line is the console's end of input.
    if (pendingHigh_.empty() && chunk[0] == 0x1A) return false;
    std::wstring text = std::exchange(pendingHigh_, std::wstring());
    text.append(chunk, n);
    // A surrogate pair split between two reads is joined on the next one.
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) {
      pendingHigh_.assign(1, text.back());
      text.pop_back();
    }
    buffer += win::narrow(text);
    return true;
  }

  // Reads cut short in a row before giving up on the console, should they never stop.
  static constexpr int kAbortedReads = 1000;

  HANDLE out_;
  HANDLE in_;
  bool outConsole_;
  bool inConsole_;
  bool vt_;
  LineReader reader_;
  std::wstring pendingHigh_;
};

}  // namespace

std::unique_ptr<Console> makeConsole() { return std::make_unique<WindowsConsole>(); }

}  // namespace talvorn
