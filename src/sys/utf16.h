#pragma once

// UTF-8 <-> UTF-16 for the Windows API, as pure functions so they are tested on every host.

#include <string>
#include <string_view>

namespace talvorn {

// Invalid UTF-8 (stray continuation bytes, overlong forms, surrogates, truncated sequences)
// becomes U+FFFD, one per maximal invalid subpart, as Windows' own converter does.
std::u16string utf8ToUtf16(std::string_view s);

// A lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view s);

}  // namespace talvorn
