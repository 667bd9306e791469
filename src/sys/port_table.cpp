/*
 * Picks the inodes of listening sockets on one port out of a socket table's text, dropping a row
 * as soon as one of its fields fails a check.
 */
#include "sys/port_table.h"

#include <charconv>

#include "core/text.h"

namespace talvorn {

namespace {

constexpr std::string_view kListenState = "0A";

template <typename T>
bool parseNumber(std::string_view s, int base, T& out) {
  // from_chars stops at the first character it cannot use, so the end check is what rejects "12x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

std::vector<uint64_t> listeningSocketInodes(std::string_view procNetTcp, uint16_t port) {
  std::vector<uint64_t> inodes;
  for (std::string_view line : splitLines(procNetTcp)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    std::vector<std::string_view> f = splitFields(line);
    if (f.size() < 10 || f[3] != kListenState) continue;
    std::string_view local = f[1];
    size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    uint32_t localPort = 0;
    uint64_t inode = 0;
    // The table holds the port in hexadecimal: "0100007F:1F90" yields 1F90, which is 8080.
    if (!parseNumber(local.substr(colon + 1), 16, localPort) || localPort != port) continue;
    if (!parseNumber(f[9], 10, inode) || inode == 0) continue;
    inodes.push_back(inode);
  }
  return inodes;
}

}  // namespace talvorn
