#pragma once

// The pure part of finding who listens on a TCP port: reading the kernel's socket tables
// (Linux: /proc/net/tcp and tcp6), tested on every host.

#include <cstdint>
#include <string_view>
#include <vector>

namespace talvorn {

// The inodes of the sockets in the listening state on local `port` (any address), from the
// text of /proc/net/tcp or /proc/net/tcp6; lines that do not parse are passed over.
std::vector<uint64_t> listeningSocketInodes(std::string_view procNetTcp, uint16_t port);

}  // namespace talvorn
