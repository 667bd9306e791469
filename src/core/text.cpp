#include "core/text.h"

#include <limits>

namespace talvorn {

namespace {

// Length of the white-space character that ends at s[end-1], 0 when there is none.
size_t spaceEndingAt(std::string_view s, size_t end) {
  // No white-space character takes more than three bytes in UTF-8. Only a sequence that fills
  // exactly the last `len` bytes counts, so a longer character that merely ends here gives 0.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t c;
    if (decodeUtf8(s, end - len, c) == len) return isUnicodeSpace(c) ? len : 0;
  }
  return 0;
}

size_t spaceAt(std::string_view s, size_t i) {
  char32_t c;
  size_t len = decodeUtf8(s, i, c);
  return len != 0 && isUnicodeSpace(c) ? len : 0;
}

}  // namespace

// `i` must be below s.size(), because s[i] is read at once. `out` is set only on success.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the lead byte's payload bits: mask 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 80 83
  // starts as 2, becomes 0x80 and ends as U+2003.
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8 either.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kLeast[len] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
  out = v;
  return len;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = spaceAt(s, begin);
    if (len == 0) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t len = spaceEndingAt(s.substr(begin), end - begin);
    if (len == 0) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t len = spaceAt(s, i);
    if (len != 0) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += len;
    } else {
      if (start == std::string_view::npos) start = i;
      // One byte is enough even inside a longer character: a continuation byte never decodes, so
      // no separator is found there.
      ++i;
    }
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string_view::npos; start = nl + 1)
    lines.push_back(s.substr(start, nl - start));
  lines.push_back(s.substr(start));
  return lines;
}

std::optional<int64_t> parseLeadingInt64(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. Division truncates toward
    // zero: at v = -922337203685477580 the digit 8 passes and gives INT64_MIN, while 9 raises the
    // bound to -922337203685477579 and fails.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" without a minus is an
    // overflow.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  size_t digitsStart = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (digitsStart == s.size()) return std::nullopt;
  // This rejects "12x", which parseLeadingInt64 would read as 12.
  for (size_t i = digitsStart; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  return parseLeadingInt64(s);
}

std::string clipQuote(std::string_view text, size_t limit) {
  size_t end = 0;
  size_t chars = 0;
  while (end < text.size() && chars < limit && text[end] != '\n' && text[end] != '\r') {
    char32_t c;
    size_t len = decodeUtf8(text, end, c);
    end += len == 0 ? 1 : len;
    ++chars;
  }
  // Reaching the end means nothing was cut, even at exactly `limit` characters; "ab\n" stops at
  // byte 2 of 3 and gives "ab…".
  if (end == text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + "…";
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t len = decodeUtf8(text, i, c);
    if (len == 0) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    // An escape, a carriage return or a C1 control can move the cursor, retitle the window or
    // clear the screen the operator is reading.
    bool control = (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
    // The test is on the decoded character, so the bytes C2 9B give one "?", while a lone 9B has
    // already become U+FFFD.
    if (control)
      out += '?';
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string printableLine(std::string_view text) {
  std::string out = printable(text);
  for (char& c : out)
    if (c == '\n' || c == '\t') c = '?';
  return out;
}

std::string shownLine(std::string_view text, size_t maxChars) {
  std::string joined;
  for (std::string_view line : splitLines(text)) {  // CR LF ends a line too
    line = trimSpace(line);
    if (line.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += printable(line);
  }
  std::string out = clipQuote(joined, maxChars);
  for (char& c : out)
    if (c == '\t') c = ' ';
  return out;
}

namespace {

bool isWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) ||                   // Hangul Jamo
         (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||   // CJK radicals to Yi, kana, punctuation
         (c >= 0xAC00 && c <= 0xD7A3) ||                   // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||                   // CJK compatibility ideographs
         (c >= 0xFE30 && c <= 0xFE4F) ||                   // CJK compatibility forms
         (c >= 0xFF00 && c <= 0xFF60) ||                   // full-width forms
         (c >= 0xFFE0 && c <= 0xFFE6) ||
         (c >= 0x20000 && c <= 0x3FFFD);                   // supplementary ideographs
}

}  // namespace

size_t displayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t len = decodeUtf8(text, i, c);
    if (len == 0) {
      len = 1;  // a stray byte shows as one replacement character
      c = 0;
    }
    width += isWide(c) ? 2 : 1;
    i += len;
  }
  return width;
}

std::string fitWidth(std::string_view text, size_t columns) {
  if (displayWidth(text) <= columns) return std::string(text);
  if (columns == 0) return "";
  std::string out;
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t len = decodeUtf8(text, i, c);
    if (len == 0) {
      len = 1;
      c = 0;
    }
    const size_t w = isWide(c) ? 2 : 1;
    if (width + w > columns - 1) break;  // room for the "…"
    out.append(text.substr(i, len));
    width += w;
    i += len;
  }
  return out + "…";
}

}  // namespace talvorn
