#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sys/system.h"

namespace talvorn {

// Prints "<q> (y/n): " and reads one answer. Yes exactly when the trimmed answer starts with
// the byte 'y'; an empty answer or ended input is no.
bool confirm(Console& console, std::string_view q);

// The rule of confirm's answer: yes exactly when the trimmed answer starts with 'y'.
bool isYes(std::string_view answer);

// Asks for a device number 1..n (n >= 1) until a valid one is typed and returns it minus 1.
// nullopt when input has ended for good, instead of asking forever.
std::optional<int64_t> askIndex(Console& console, int64_t n);

}  // namespace talvorn
