#include <gtest/gtest.h>

#include "core/live_line.h"
#include "core/paths.h"
#include "core/text.h"
#include "fakes.h"

namespace talvorn {
namespace {

TEST(Text, TrimSpaceCoversUnicodeBlanks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  y \r\n", "y"},
      {"\xC2\xA0yes\xE3\x80\x80", "yes"},             // no-break space, ideographic space
      {"\xE2\x80\x8A" "a b\xE2\x80\xAF", "a b"},     // U+200A, U+202F; inner space kept
      {"\xC2\x85\xE2\x80\xA8x\xE2\x80\xA9\xE2\x81\x9F", "x"},  // U+0085 U+2028 U+2029 U+205F
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},      // U+200B is not white space
      {"\xE3\x80\x81", "\xE3\x80\x81"},             // full-width comma stays
      {"\x80x\xC2", "\x80x\xC2"},                    // invalid bytes are not white space
      {" \t\v\f", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Text, SplitFieldsAtRunsOfWhiteSpace) {
  // The final \r counts as white space, so the third field ends at "x" and no fourth field
  // appears.
  auto f = splitFields("emulator-5554\tdevice product:x\r");
  // Must be an ASSERT: the lines below index into f and would read past its end if fields were
  // missing.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "emulator-5554");
  EXPECT_EQ(f[2], "product:x");
  EXPECT_TRUE(splitFields(" \xE3\x80\x80 ").empty());
}

TEST(Text, IntegerParsing) {
  struct Case {
    std::string in;
    // `whole` needs the entire string to be a number, while `leading` takes the number at the
    // front: "2abc" gives nothing and 2, "0x5" nothing and 0. Overflow gives nothing from both; it
    // is neither clamped nor cut to the digits that fit.
    std::optional<int64_t> whole, leading;
  } cases[] = {
      {"2", 2, 2},
      {"+2", 2, 2},
      {"02", 2, 2},
      {"-1", -1, -1},
      {"2abc", std::nullopt, 2},
      {"2.9", std::nullopt, 2},
      {"0x5", std::nullopt, 0},
      {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"\xEF\xBC\x92", std::nullopt, std::nullopt},  // full-width 2
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"99999999999999999999x", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseInt64(c.in), c.whole) << c.in;
    EXPECT_EQ(parseLeadingInt64(c.in), c.leading) << c.in;
  }
}

TEST(Text, ClipQuoteKeepsOneShortLine) {
  const std::string han = "\xE4\xB8\xAD";  // one character, three bytes
  std::string hans;
  // 201 characters make 603 bytes, one character over the limit of 200, so the expected clip keeps
  // 200 * 3 = 600 bytes before the ellipsis.
  for (int i = 0; i < 201; ++i) hans += han;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"short text", "short text"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "…"},
      {std::string(1 << 20, 'a'), std::string(200, 'a') + "…"},
      {hans, hans.substr(0, 600) + "…"},  // counted in characters, never split inside one
      {"first\nsecond", "first…"},
      {"first\r\nsecond", "first…"},
      {"trailing\n", "trailing…"},
      {"\nleading", "…"},
      {std::string(199, 'a') + "\xFF\xFE", std::string(199, 'a') + "\xFF…"},  // invalid bytes count one each
      {"tab\tkept", "tab\tkept"},
  };
  // One row is a megabyte long, so a failure prints just the first 40 bytes of the input.
  for (const Case& c : cases) EXPECT_EQ(clipQuote(c.in), c.want) << c.in.substr(0, 40);
}

TEST(Text, PrintableDefusesControlsAndBadBytes) {
  // U+FFFD in UTF-8. Controls other than tab and newline turn into "?", whereas bytes that are not
  // valid UTF-8 turn into one U+FFFD each, so the cut-off "\xE4\xB8" gives two.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Pixel 7 中文", "Pixel 7 中文"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"\x1B]0;owned\x07title", "?]0;owned?title"},  // set the window title
      {"\x1B[2Jcleared", "?[2Jcleared"},               // clear the screen
      {"over\rwrite", "over?write"},
      {std::string("nul\0byte", 8), "nul?byte"},
      {"del\x7F", "del?"},
      {"c1\xC2\x9B" "2J", "c1?2J"},  // CSI as one C1 character
      {"bad\xFF\xFE" "end", "bad" + fffd + fffd + "end"},
      {"cut\xE4\xB8", "cut" + fffd + fffd},
      {"\xC0\xAF", fffd + fffd},              // overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},  // a UTF-16 surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.in;
}

TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string a, b;
    // The separator is a parameter, not taken from the host, so both path styles are tested on any
    // platform. With '\\' a "/" in the input is a separator as well and comes out as a backslash.
    char sep;
    std::string want;
  } cases[] = {
      {"/home/a", ".talvorn", '/', "/home/a/.talvorn"},
      {"/home/a/", "talvorn", '/', "/home/a/talvorn"},
      {"/w", "/platform-tools/adb", '/', "/w/platform-tools/adb"},  // leading "/" stays under
      {"/w", "a//./b/../c/", '/', "/w/a/c"},
      {"", ".talvorn", '/', ".talvorn"},
      {"rel", "../../x", '/', "../x"},
      {"/", "../x", '/', "/x"},
      {"D:\\Users\\A\\AppData\\Local", "talvorn", '\\', "D:\\Users\\A\\AppData\\Local\\talvorn"},
      {"D:\\Users\\A\\AppData\\Local\\", "talvorne", '\\', "D:\\Users\\A\\AppData\\Local\\talvorne"},
      {"C:\\w", "platform-tools/adb.exe", '\\', "C:\\w\\platform-tools\\adb.exe"},
      {"\\\\srv\\share\\x", "..\\..\\y", '\\', "\\\\srv\\share\\y"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.a, c.b, c.sep), c.want) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace talvorn

namespace talvorn {
namespace {

// The live line never wraps: cut to the window less one column, padded over a longer one
// drawn before, blanked by erase.
TEST(LiveLine, CutToTheWindowAndPaddedOverTheLast) {
  testing::FakeConsole term;
  term.outputTerminal = true;
  term.windowColumns = 10;
  LiveLine line(term);
  line.draw("进行中 1 台：#1 A1");
  EXPECT_EQ(term.out, "\r进行中 1…");  // 9 columns
  term.out.clear();
  line.draw("ab");
  EXPECT_EQ(term.out, "\rab       ");
  term.out.clear();
  line.draw("ab");  // unchanged: nothing drawn
  EXPECT_EQ(term.out, "");
  line.erase();
  EXPECT_EQ(term.out, "\r         \r");
  EXPECT_FALSE(line.shown());
}

}  // namespace
}  // namespace talvorn
