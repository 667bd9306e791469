#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorn {

// Decodes the UTF-8 sequence that starts at s[i] into `out`; returns its length in bytes, 0
// when it is not valid UTF-8 (cut short, a stray continuation byte, a bad lead byte).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& out);

// Unicode white space: ASCII \t \n \v \f \r and space, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t c);

// `s` without Unicode white space at either end (UTF-8; invalid bytes are never white space).
std::string_view trimSpace(std::string_view s);

// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> splitFields(std::string_view s);

// Splits at "\n"; a trailing "\n" gives a last empty piece, as a plain split does.
std::vector<std::string_view> splitLines(std::string_view s);

// The whole text as a signed decimal int64: optional sign, then ASCII digits only.
// nullopt for an empty text, any other character, or overflow.
std::optional<int64_t> parseInt64(std::string_view s);

// A signed decimal int64 at the start of the text: optional sign, then ASCII digits as far
// as they go; the rest is ignored. nullopt when no digit follows or the value overflows.
std::optional<int64_t> parseLeadingInt64(std::string_view s);

// ASCII letters lowered; other bytes unchanged.
std::string asciiLower(std::string_view s);

// Outside text (a server's answer, an archive's file name, a decoder's token) as it may be
// quoted inside an error: its first line and at most `limit` characters of it, with "…"
// appended when anything was cut. Invalid UTF-8 bytes count as one character each.
inline constexpr size_t kQuoteLimit = 200;
std::string clipQuote(std::string_view text, size_t limit = kQuoteLimit);

// Outside text (a phone's answer, a serial, adb's words) made safe to show on a terminal or
// put in a CSV cell: C0 control characters other than tab and line feed, DEL and the C1
// controls become "?", and each invalid UTF-8 byte becomes U+FFFD. Valid text is unchanged.
std::string printable(std::string_view text);

// One outside value (a serial, a model, a version) as a line shows it: clipped like a quote,
// then printable.
inline std::string shownValue(std::string_view value) { return printable(clipQuote(value)); }

// Outside text fitted on one shown line, in one of two ways (and only these two):
// - a token (a serial, a command-line argument), which never rightly holds a line break:
//   made printable, tabs and line feeds shown as '?' as well;
std::string printableLine(std::string_view text);
// - prose (a phone's answer, adb's words, a reason): made printable, its lines trimmed and
//   joined by a blank, tabs as blanks (they would break a table's columns), cut to
//   `maxChars` characters with "…" when longer.
std::string shownLine(std::string_view text, size_t maxChars = kQuoteLimit);

// Console columns that `text` takes (UTF-8): 2 for wide East Asian characters, else 1.
size_t displayWidth(std::string_view text);

// `text` cut to at most `columns` console columns, with "…" in place of what is cut.
std::string fitWidth(std::string_view text, size_t columns);

inline bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

}  // namespace talvorn
