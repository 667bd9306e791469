#pragma once

// Windows passes a child one command-line string; the child's C runtime splits it again.
// These build that string so that every argument arrives unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace talvorn {

// One argument quoted by the Microsoft C runtime's rules: left alone when it is non-empty
// and has no blank, tab, line feed, vertical tab or double quote; otherwise enclosed in
// double quotes, each quote escaped with a backslash and the backslashes before a quote or
// before the closing quote doubled.
std::string quoteWindowsArg(std::string_view arg);

// The arguments alone, each quoted as above, separated by single blanks ("" for none): the
// parameters text of a program started through the shell.
std::string windowsArguments(const std::vector<std::string>& args);

// The whole command line: the program always in double quotes (its first element is read
// without escapes, and a path cannot hold a quote), then each argument quoted as above,
// separated by single blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace talvorn
