// The pure helpers behind the Windows build, tested on every host: command-line quoting,
// UTF-16 conversion, the adb.exe lookup rule and backslash paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/paths.h"
#include "core/text.h"
#include "fakes.h"
#include "sys/command_line.h"
#include "sys/program_lookup.h"
#include "sys/utf16.h"

namespace talvorn {
namespace {

// How the Microsoft C runtime splits the arguments after the program name (the 2008 rules:
// 2n backslashes + quote -> n backslashes and a quote toggle; 2n+1 -> n and a literal quote;
// "" inside quotes -> a literal quote).
std::vector<std::string> parseArgs(std::string_view s) {
  // Serves as the decoder for the round-trip tests below, which feed it the output of the quoting
  // functions. Unbalanced quotes are accepted: the argument then runs to the end of the string.
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) return out;
    std::string arg;
    // Reaching this point means an argument exists, even if nothing is ever appended. For the
    // input "" (two quotes) the flag goes on, then off, the input ends, and an empty string is
    // pushed.
    bool quoted = false;
    while (i < s.size()) {
      // The meaning of a run of backslashes depends on what follows it, so the run is counted
      // first and written out later.
      size_t n = 0;
      while (i < s.size() && s[i] == '\\') ++n, ++i;
      if (i < s.size() && s[i] == '"') {
        // Before a quote, each pair of backslashes yields one. With n = 3 this appends one
        // backslash and the odd one left over makes the quote literal; with n = 2 it appends one
        // and the quote toggles quoting.
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      // Backslashes not followed by a quote stand for themselves, so three stay three. They are
      // appended before the end check because the input may end right after them.
      arg.append(n, '\\');
      // A blank ends the argument only outside quotes; inside them it is an ordinary character and
      // is taken by the next line.
      if (i >= s.size() || (!quoted && (s[i] == ' ' || s[i] == '\t'))) break;
      arg += s[i++];
    }
    out.push_back(std::move(arg));
  }
}

// Quotes are added for an empty argument, a blank or a quote character, and for nothing else in
// these rows. An empty argument left bare would vanish from the command line and shift those after
// it.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"devices", "devices"},
      {"", "\"\""},
      {"getprop ro.product.model", "\"getprop ro.product.model\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\", "C:\\dir\\"},                      // no blank: backslashes stay as they are
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // doubled before the closing quote
      {"x\\\"", "\"x\\\\\\\"\""},                      // backslash then quote: 3 backslashes
      {"tab\there", "\"tab\there\""},
      {"中文", "中文"},
      {"a&b|c", "a&b|c"},                              // no shell sees it
  };
  for (const Case& c : cases) EXPECT_EQ(quoteWindowsArg(c.arg), c.want) << c.arg;
}

// Quoting is judged by its effect here: parsing the built line must give back exactly the same
// list, whatever the precise spelling of the quotes.
TEST(WindowsCommandLine, EveryArgumentRoundTrips) {
  std::vector<std::string> args = {
      "-s", "", "shell", "dpm set-device-owner com.talvorn.guard/.GuardAdmin",
      "\"", "\\", "\\\\", "\\\"", "a\\\\\"b", "trailing\\", "two\\\\", "C:\\Program Files\\x\\",
      "\\\\server\\share", "  lead and trail  ", "in\"side quotes", "\"\"", "new\nline",
      "v\vtab", "中文 参数 ✔", "emoji 😀", "%PATH%", "*"};
  std::string line = windowsCommandLine("C:\\Program Files\\adb\\adb.exe", args);
  // rfind with position 0 matches only at the start, so this is a prefix test. It must stop the
  // test on failure, because the next step cuts off that many characters.
  ASSERT_EQ(line.rfind("\"C:\\Program Files\\adb\\adb.exe\" ", 0), 0u) << line;
  // The program name is removed because parseArgs covers only the arguments after it. The blank
  // that remains in front is skipped by parseArgs.
  std::string rest = line.substr(std::string("\"C:\\Program Files\\adb\\adb.exe\"").size());
  EXPECT_EQ(parseArgs(rest), args) << line;
  // Each argument is also parsed alone, so a quoting mistake cannot be hidden by a neighbour in
  // the joined line.
  for (const std::string& a : args) EXPECT_EQ(parseArgs(quoteWindowsArg(a)), std::vector<std::string>{a}) << a;
}

// windowsArguments leaves out the program name, and an empty list gives an empty string.
// windowsCommandLine quotes the program even when its path has no blank, and adds no trailing
// blank when there are no arguments.
TEST(WindowsCommandLine, ParametersOfAnElevatedRelaunch) {
  EXPECT_EQ(windowsArguments({}), "");
  EXPECT_EQ(windowsArguments({"--batch"}), "--batch");
  std::vector<std::string> args = {"--batch", "", "C:\\Program Files\\", "say \"hi\""};
  EXPECT_EQ(parseArgs(windowsArguments(args)), args);
  EXPECT_EQ(windowsCommandLine("C:\\t.exe", {}), "\"C:\\t.exe\"");
}

TEST(Utf16, ConvertsBothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"adb.exe", u"adb.exe"},
      {"学生手机配置助手 · ✔", u"学生手机配置助手 · ✔"},
      {"😀x", u"\xD83D\xDE00x"},  // a surrogate pair
      {"\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\u0080\uFFFF\U0010FFFF"},  // range edges
  };
  // Every row is checked in both directions, so these inputs must be valid text that survives the
  // round trip unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

// A sequence cut short gives one U+FFFD for the whole valid beginning, so "\xE4\xB8" becomes a
// single one here, while printable() gives one per byte. Bytes that cannot begin or continue a
// valid sequence count one each.
TEST(Utf16, BadInputBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"a\x80z", u"a\uFFFDz"},                   // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},             // overlong "/"
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},   // encoded surrogate
      {"\xE4\xB8", u"\uFFFD"},                   // truncated at the end
      {"\xE4\xB8x", u"\uFFFDx"},                 // truncated before ASCII
      {"\xF5\x80", u"\uFFFD\uFFFD"},             // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
  EXPECT_EQ(utf16ToUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz");  // lone high surrogate
  EXPECT_EQ(utf16ToUtf8(u"\xDC00"), "\xEF\xBF\xBD");      // lone low surrogate
}

// ".." never climbs above a drive root or a UNC share: "C:\a\..\.." ends at "C:\". In a
// drive-relative path such as "C:a\..\..\b" the first ".." cancels "a" and the second has to stay,
// giving "C:..\b".
TEST(WindowsPaths, CleanKeepsVolumes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:/Users//A/./AppData/", "C:\\Users\\A\\AppData"},
      {"C:\\a\\..\\..", "C:\\"},
      {"C:\\x\\talvorn.exe\\..", "C:\\x"},  // the folder of an executable
      {"C:\\talvorn.exe\\..", "C:\\"},
      {"C:a\\..\\..\\b", "C:..\\b"},        // drive-relative stays relative
      {"//srv/share/x/../y", "\\\\srv\\share\\y"},
      {"\\\\srv\\share\\..", "\\\\srv\\share\\"},
      {".talvorn\\platform-tools\\", ".talvorn\\platform-tools"},
      {"..\\..\\x", "..\\..\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in, '\\'), c.want) << c.in;
}

// Absolute means a drive with a separator after it, or a server with a share. "C:" and "C:x"
// depend on the current directory of that drive and "\x" on the current drive, so they do not
// qualify; "\\\x" has an empty server name.
TEST(WindowsPaths, Absolute) {
  for (const char* p : {"C:\\x", "c:/x", "\\\\srv\\share", "//srv/share/x"})
    EXPECT_TRUE(isAbsWindowsPath(p)) << p;
  for (const char* p : {"", "x", ".\\x", "C:", "C:x", "\\x", "/x", "\\\\\\x"})
    EXPECT_FALSE(isAbsWindowsPath(p)) << p;
}

TEST(WindowsPaths, PathListSplitsOutsideQuotes) {
  // Quotes protect the semicolon inside them and are dropped from the result. Two semicolons in a
  // row give an empty entry, which the lookup has to cope with, but an empty list gives no entries
  // at all.
  EXPECT_EQ(splitWindowsPathList("C:\\a;;\"C:\\b;c\";C:\\d\\"),
            (std::vector<std::string>{"C:\\a", "", "C:\\b;c", "C:\\d\\"}));
  EXPECT_TRUE(splitWindowsPathList("").empty());
}

// The files of a disk (case-insensitive Windows paths) and a current directory.
class Listing : public testing::WindowsDisk {
 public:
  Listing(std::string cwd, std::set<std::string> files)
      : WindowsDisk(unused(), std::move(cwd), files) {}

  // Both callbacks capture `this`, so the Listing must outlive the probe made from it.
  FileProbe probe() {
    return FileProbe{[this](const std::string& p) { return stat(p); },
                     [this](const std::string& a, const std::string& b) { return sameFile(a, b); }};
  }

 private:
  // Beneath the disk, never reached: it answers every probe itself.
  static Fs& unused() {
    // A static object, because the disk gets a reference that must stay valid for as long as any
    // Listing exists.
    static std::unique_ptr<Fs> fs = makeFs();
    return *fs;
  }
};

// Not found: adbPath then falls back to the copy in the work directory.
const std::optional<std::string> kNotFound = std::nullopt;

// Runs one lookup of "adb.exe". A `path` of nullopt stands for an unset PATH, and the defaults
// suit tests that are not about extensions or the current-directory switch.
std::optional<std::string> adbFor(Listing& fs, std::optional<std::string> path,
                                  bool noCurrentDir = false,
                                  std::optional<std::string> pathExt = ".COM;.EXE;.BAT;.CMD") {
  return lookPathWindows("adb.exe", ExeSearch{std::move(path), std::move(pathExt), noCurrentDir},
                         fs.probe());
}

TEST(AdbLookupWindows, SearchPathAndCurrentDirectory) {
  struct Case {
    const char* name;
    std::set<std::string> files;
    std::optional<std::string> path;
    // A copy in the current directory is accepted only if the first hit on PATH is that same file.
    // With "C:\tools;C:\cwd" the first hit is the one in tools, a different file, so the lookup
    // refuses; with "c:\CWD\" the hit is the same file and keeps its PATH spelling.
    std::optional<std::string> want;
  } cases[] = {
      {"on PATH and in the work directory: PATH wins",
       {"C:\\tools\\adb.exe", "C:\\work\\platform-tools\\adb.exe"}, "C:\\Windows;C:\\tools",
       "C:\\tools\\adb.exe"},
      {"only in the current directory: not used", {"C:\\cwd\\adb.exe"}, "C:\\tools", kNotFound},
      {"current directory and another on PATH: refused",
       {"C:\\cwd\\adb.exe", "C:\\tools\\adb.exe"}, "C:\\tools", kNotFound},
      {"current directory listed in PATH: used under its PATH name",
       {"C:\\cwd\\adb.exe"}, "C:\\Windows;c:\\CWD\\", "c:\\CWD\\adb.exe"},
      {"current directory on PATH after another copy: refused",
       {"C:\\cwd\\adb.exe", "C:\\tools\\adb.exe"}, "C:\\tools;C:\\cwd", kNotFound},
      {"nowhere", {}, "C:\\tools", kNotFound},
      {"PATH unset", {"C:\\tools\\adb.exe"}, std::nullopt, kNotFound},
      {"empty and quoted entries", {"C:\\my;tools\\adb.exe"}, ";;\"C:\\my;tools\"", "C:\\my;tools\\adb.exe"},
      {"relative entry: skipped", {"C:\\cwd\\bin\\adb.exe", "C:\\tools\\adb.exe"},
       "bin;C:\\tools", "C:\\tools\\adb.exe"},
      {"\"C:\" (drive C's current directory): skipped", {"C:\\adb.exe", "C:\\tools\\adb.exe"},
       "C:;C:\\tools", "C:\\tools\\adb.exe"},
      {"only relative entries", {"C:\\adb.exe", "C:\\cwd\\bin\\adb.exe"}, "C:;bin", kNotFound},
      {"UNC entry", {"\\\\srv\\share\\adb.exe"}, "\\\\srv\\share", "\\\\srv\\share\\adb.exe"},
  };
  for (const Case& c : cases) {
    // A new disk for each row, so that no files or recorded probes carry over from the row before.
    Listing fs("C:\\cwd", c.files);
    EXPECT_EQ(adbFor(fs, c.path), c.want) << c.name;
  }
}

TEST(AdbLookupWindows, NoDefaultCurrentDirectoryInExePath) {
  // The same files and PATH are refused in the test above. With the switch on, the current
  // directory plays no part and the copy in tools is returned.
  Listing fs("C:\\cwd", {"C:\\cwd\\adb.exe", "C:\\tools\\adb.exe"});
  EXPECT_EQ(adbFor(fs, "C:\\tools", /*noCurrentDir=*/true), "C:\\tools\\adb.exe");
  // A right result is not enough: a probe of the bare name, which would resolve against the
  // current directory, must not happen either.
  EXPECT_TRUE(std::none_of(fs.probed.begin(), fs.probed.end(),
                           [](const std::string& p) { return p.rfind("adb.exe", 0) == 0; }));
  Listing onlyHere("C:\\cwd", {"C:\\cwd\\adb.exe"});
  EXPECT_EQ(adbFor(onlyHere, "C:\\tools", true), kNotFound);
}

TEST(AdbLookupWindows, ExecutableExtensions) {
  // Only a file with a further extension exists, so it can be found only by appending to the full
  // name "adb.exe". The expected results are in lower case although the lists say .CMD.
  Listing fs("C:\\cwd", {"C:\\tools\\adb.exe.cmd"});
  EXPECT_EQ(adbFor(fs, "C:\\tools", false, ".COM;.CMD"), "C:\\tools\\adb.exe.cmd");
  EXPECT_EQ(adbFor(fs, "C:\\tools", false, "com;cmd"), "C:\\tools\\adb.exe.cmd");  // dot added
  EXPECT_EQ(adbFor(fs, "C:\\tools", false, ".COM"), kNotFound);
  EXPECT_EQ(adbFor(fs, "C:\\tools", false, ""), "C:\\tools\\adb.exe.cmd");  // default list
  // The name as it stands comes before any appended extension.
  Listing both("C:\\cwd", {"C:\\tools\\adb.exe.com", "C:\\tools\\adb.exe"});
  // .COM comes first in the default list, yet the exact name wins over adb.exe.com.
  EXPECT_EQ(adbFor(both, "C:\\tools"), "C:\\tools\\adb.exe");
}

}  // namespace
}  // namespace talvorn
