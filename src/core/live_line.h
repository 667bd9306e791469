#pragma once

// One line of a terminal drawn again in place with "\r" (what every console takes, the old
// Windows one too): cut to the window's width less one column, so that it never wraps, and
// padded over what it covered before. Used for the download's progress and the batch's
// status alike.

#include <string>
#include <string_view>

#include "sys/system.h"

namespace talvorn {

class LiveLine {
 public:
  explicit LiveLine(Console& console) : console_(console) {}
  // Draws `text` (one line, no "\n") over the line drawn before; nothing when unchanged.
  void draw(std::string_view text);
  // Blanks the line and leaves the cursor at its start; nothing when none is drawn.
  void erase();
  bool shown() const { return drawn_ > 0; }

 private:
  Console& console_;
  std::string text_;
  size_t drawn_ = 0;  // columns on the screen that the line covers
};

}  // namespace talvorn
