// Who listens on a local TCP port, on Windows: the TCP table's owning process (IPv4, then
// IPv6) and that process's image.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "sys/real.h"
#include "sys/windows/win_util.h"

namespace talvorn {

namespace {

// The table keeps ports in network byte order in the low 16 bits.
uint16_t hostPort(DWORD tablePort) {
  return static_cast<uint16_t>(((tablePort & 0xff) << 8) | ((tablePort >> 8) & 0xff));
}

// The listening table of one address family, or an empty buffer when it cannot be read.
std::vector<char> listenerTable(ULONG family) {
  std::vector<char> buf;
  DWORD size = 0;
  for (int tries = 0; tries < 4; ++tries) {
    DWORD rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    buf.assign(size, 0);  // the table may grow between the two calls: ask again
  }
  return {};
}

std::optional<DWORD> listeningPid(uint16_t port) {
  std::vector<char> v4 = listenerTable(AF_INET);
  if (!v4.empty()) {
    auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
      if (hostPort(table->table[i].dwLocalPort) == port) return table->table[i].dwOwningPid;
  }
  std::vector<char> v6 = listenerTable(AF_INET6);
  if (!v6.empty()) {
    auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
      if (hostPort(table->table[i].dwLocalPort) == port) return table->table[i].dwOwningPid;
  }
  return std::nullopt;
}

class TcpTablePorts : public Ports {
 public:
  std::optional<PortHolder> listenerOf(uint16_t port) override {
    std::optional<DWORD> pid = listeningPid(port);
    // Process 0 owns nothing: a table that does not know the owner (Wine) says 0.
    if (!pid || *pid == 0) return std::nullopt;
    PortHolder h;
    h.pid = *pid;
    // Another user's or a protected process may not be opened: the id alone is still useful.
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid)) {
      std::wstring path(32768, L'\0');
      DWORD size = static_cast<DWORD>(path.size());
      if (QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
        path.resize(size);
        h.path = win::narrow(path);
        size_t slash = h.path.find_last_of("\\/");
        h.name = slash == std::string::npos ? h.path : h.path.substr(slash + 1);
      }
      CloseHandle(process);
    }
    return h;
  }
};

}  // namespace

std::unique_ptr<Ports> makePorts() { return std::make_unique<TcpTablePorts>(); }

}  // namespace talvorn
