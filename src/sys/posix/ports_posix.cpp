// Who listens on a local TCP port, on Linux: the kernel's socket tables, then the process
// whose descriptor holds that socket (only processes whose /proc entries we may read).
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include "core/text.h"
#include "sys/port_table.h"
#include "sys/real.h"

namespace talvorn {

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// True when one of process `pid`'s descriptors is one of `links` ("socket:[inode]").
bool holdsAny(const std::string& pid, const std::set<std::string>& links) {
  const std::string fdDir = "/proc/" + pid + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (links.count(readLink(fdDir + "/" + e->d_name)) > 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

class ProcPorts : public Ports {
 public:
  std::optional<PortHolder> listenerOf(uint16_t port) override {
    std::set<std::string> links;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
      for (uint64_t inode : listeningSocketInodes(readText(table), port))
        links.insert("socket:[" + std::to_string(inode) + "]");
    if (links.empty()) return std::nullopt;

    DIR* proc = opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<PortHolder> holder;
    while (dirent* e = readdir(proc)) {
      if (!allDigits(e->d_name) || !holdsAny(e->d_name, links)) continue;
      const std::string pid = e->d_name;
      PortHolder h;
      h.pid = parseInt64(pid).value_or(0);
      h.path = readLink("/proc/" + pid + "/exe");
      // A deleted executable's link ends in " (deleted)"; the name is still the file's.
      const std::string& p = h.path;
      h.name = p.empty() ? std::string(trimSpace(readText("/proc/" + pid + "/comm")))
                         : p.substr(p.rfind('/') + 1);
      holder = std::move(h);
      break;
    }
    closedir(proc);
    return holder;
  }
};

}  // namespace

std::unique_ptr<Ports> makePorts() { return std::make_unique<ProcPorts>(); }

}  // namespace talvorn
