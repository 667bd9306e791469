#include "core/live_line.h"

#include <algorithm>

#include "core/text.h"

namespace talvorn {

namespace {

// A window that does not say its width is taken as the narrowest console in use.
constexpr size_t kDefaultColumns = 80;

}  // namespace

void LiveLine::draw(std::string_view text) {
  if (drawn_ > 0 && text == text_) return;
  const int columns = console_.columns();
  const std::string shown = fitWidth(text, (columns > 0 ? static_cast<size_t>(columns) : kDefaultColumns) - 1);
  const size_t width = displayWidth(shown);
  std::string frame = "\r" + shown;
  if (width < drawn_) frame.append(drawn_ - width, ' ');
  console_.write(frame);
  text_ = std::string(text);
  drawn_ = std::max(drawn_, width);
}

void LiveLine::erase() {
  if (drawn_ == 0) return;
#ifndef __clang__  // GCC 12 at -O3 sees an overlap here that cannot happen
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  console_.write("\r" + std::string(drawn_, ' ') + "\r");
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  drawn_ = 0;
  text_.clear();
}

}  // namespace talvorn
