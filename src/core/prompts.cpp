#include "core/prompts.h"

#include <string>

#include "core/text.h"

namespace talvorn {

bool confirm(Console& console, std::string_view q) {
  console.write(std::string(q) + " (y/n): ");
  return isYes(console.readLine().value_or(""));
}

bool isYes(std::string_view answer) {
  std::string_view trimmed = trimSpace(answer);
  return !trimmed.empty() && trimmed.front() == 'y';
}

std::optional<int64_t> askIndex(Console& console, int64_t n) {
  const std::string prompt = "    请输入设备序号 (1-" + std::to_string(n) + "): ";
  for (;;) {
    console.write(prompt);
    std::optional<std::string> answer = console.readLine();
    if (!answer) return std::nullopt;  // no answer can ever come: stop asking
    std::optional<int64_t> i = parseLeadingInt64(trimSpace(*answer));
    if (i && *i >= 1 && *i <= n) return *i - 1;
  }
}

}  // namespace talvorn
