#pragma once

// What the operator sees of a batch. On a pipe or a file, every line as written: the batch's
// transcript. On a terminal that can redraw, a board at the bottom of the screen, drawn again
// in place and cut to the window's width: the counts, the phones that need the teacher, the
// running ones, and the open question as its last line. A terminal that cannot redraw (the
// old Windows console) gets the lines and one live line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/live_line.h"
#include "sys/system.h"

namespace talvorn {

// One phone on the board.
struct BoardPhone {
  enum class Need {
    NotAllowed,  // listed but not ready: `text` says what to do on the phone
    Asking,      // waits for the teacher's answer
    Stalled,     // no progress for a while: `text` is the step, `seconds` how long
    Failed,      // done without success: `text` is the short cause and what to do
    Running,     // at work: `text` is the step, `seconds` how long
  };
  std::string label;  // "#7 serial"
  Need need = Need::Running;
  std::string text;
  int64_t seconds = 0;
};

struct BoardCounts {
  size_t done = 0, notDone = 0, running = 0, waiting = 0;
};

// The board's lines, each at most `columns` - 1 console columns (the last column would make
// some terminals wrap): the counts, one line per phone that needs the teacher (at most
// `kBoardNeeds`, then how many more), then the running ones on one line.
inline constexpr size_t kBoardNeeds = 8;
std::vector<std::string> boardLines(const BoardCounts& counts, const std::vector<BoardPhone>& phones,
                                    size_t columns);

// What to check on the screen of a phone that makes no progress in `step`.
std::string stallAdvice(std::string_view step);

// The operator's console as the batch's main thread uses it: remembers whether the last line
// is unfinished (a prompt, progress dots) and when something was last printed, and keeps the
// bottom area (the board, or the live line) under what is written.
class BatchConsole : public Console {
 public:
  BatchConsole(Console& inner, Clock& clock)
      : inner_(inner), clock_(clock), lastOutput_(clock.now()), live_(inner) {}
  void write(std::string_view text) override;
  std::optional<std::string> readLine() override;
  bool interactive() const override { return inner_.interactive(); }
  bool inputInteractive() const override { return inner_.inputInteractive(); }
  bool ownsWindow() const override { return inner_.ownsWindow(); }
  int columns() const override { return inner_.columns(); }
  bool redraws() const override { return inner_.redraws(); }

  // True when the board is drawn: a terminal that can redraw.
  bool boardShown() const { return inner_.interactive() && inner_.redraws(); }
  // Ends an unfinished line, so that what follows starts on its own.
  void endLine() {
    if (midLine_) write("\n");
  }
  bool midLine() const { return midLine_; }
  TimePoint lastOutput() const { return lastOutput_; }

  // The board: drawn now and again under every later line, until changed. `prompt`, when
  // not empty, is its last line, left open for the answer.
  void setBoard(std::vector<std::string> lines, std::string prompt);
  // The operator typed an answer and Enter at the board's prompt (the cursor is on a line
  // of its own now).
  void answered();
  // Takes the board off the screen for good (the summary follows).
  void dropBoard();

  // The one-line form (a terminal that cannot redraw): `text` (one line, no "\n") drawn
  // with "\r"; not over an unfinished line.
  void drawLive(const std::string& text) {
    if (!midLine_) live_.draw(text);
  }
  void eraseLive() { live_.erase(); }

 private:
  void eraseBoard();
  void drawBoard();
  size_t width() const;

  Console& inner_;
  Clock& clock_;
  bool midLine_ = false;
  TimePoint lastOutput_;
  LiveLine live_;
  std::vector<std::string> board_;
  std::string prompt_;
  size_t boardOnScreen_ = 0;  // lines of the board above and at the cursor
};

}  // namespace talvorn
