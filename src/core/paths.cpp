/*
 * Rewrites paths purely as text, without asking the file system. A Windows volume prefix is split
 * off first, the rest is cut into elements that a stack of views resolves, and the result is built
 * from prefix, root separator and remaining elements. Joining ends in the same cleaning, so both
 * give paths of one form.
 */
#include "core/paths.h"

#include <vector>

namespace talvorn {

namespace {

bool isSep(char c, char sep) { return c == sep || (sep == '\\' && c == '/'); }

// Length of a Windows volume prefix: "D:" or "\\server\share".
size_t volumeLength(std::string_view p, char sep) {
  if (sep != '\\') return 0;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return 2;
  if (p.size() >= 3 && isSep(p[0], sep) && isSep(p[1], sep) && !isSep(p[2], sep)) {
    size_t i = 2;
    while (i < p.size() && !isSep(p[i], sep)) ++i;  // server
    // A server name with no share after it is not a volume: `\\srv` is then cleaned as an ordinary
    // rooted path and gives `\srv`.
    if (i >= p.size()) return 0;
    ++i;
    size_t share = i;
    while (i < p.size() && !isSep(p[i], sep)) ++i;  // share
    return i > share ? i : 0;
  }
  return 0;
}

}  // namespace

std::string cleanPath(std::string_view path, char sep) {
  size_t volLen = volumeLength(path, sep);
  std::string out(path.substr(0, volLen));
  if (sep == '\\')
    for (char& c : out)
      if (c == '/') c = '\\';
  std::string_view rest = path.substr(volLen);
  bool rooted = !rest.empty() && isSep(rest[0], sep);

  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i], sep)) ++i;
    size_t start = i;
    while (i < rest.size() && !isSep(rest[i], sep)) ++i;
    std::string_view elem = rest.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." that was kept must not be cancelled by the next one: "a/../../b" becomes "../b",
      // and "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // ".." at the root stays at the root
    }
    parts.push_back(elem);
  }

  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b, char sep) {
  if (a.empty() && b.empty()) return "";
  // Joining an empty `a` would put `sep` in front and turn the relative "x" into "/x".
  if (a.empty()) return cleanPath(b, sep);
  if (b.empty()) return cleanPath(a, sep);
  std::string joined(a);
  joined += sep;
  joined.append(b);
  return cleanPath(joined, sep);
}

}  // namespace talvorn
