/*
 * Builds Windows command lines by quoting arguments one at a time; a run of backslashes is held
 * back until what follows shows whether it needs doubling.
 */
#include "sys/command_line.h"

namespace talvorn {

std::string quoteWindowsArg(std::string_view arg) {
  // Unquoted, an empty argument would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes three: two stand for itself, the third escapes the
      // quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // they now stand before the closing quote
  out += '"';
  return out;
}

std::string windowsArguments(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += quoteWindowsArg(args[i]);
  }
  return line;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"";
  line.append(program);
  line += '"';
  if (!args.empty()) line += ' ' + windowsArguments(args);
  return line;
}

}  // namespace talvorn
