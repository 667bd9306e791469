// libFuzzer target for the platform-tools bundle as the adb step installs it: each input is
// written as an archive and installed over an old bundle in a work directory, with the real
// file system (unpacked whole into staging, then committed by a rename). Beyond the
// sanitizers it checks that nothing is created outside the work directory, both at the moment
// of each call (paths asked of the file system) and afterwards (a walk of the sandbox around
// it); that a failed install leaves the old bundle exactly as it was and nothing beside it;
// and that a successful one leaves the bundle folder alone, no staging beside it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "adb/provision.h"
#include "fakes.h"
#include "sys/real.h"

namespace fs = std::filesystem;
using talvorn::Status;
using talvorn::WritableFile;

namespace {

[[noreturn]] void escaped(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "zip_fuzz: %s outside the destination: %s\n", what.c_str(), path.c_str());
  std::abort();
}

[[noreturn]] void leftBehind(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "zip_fuzz: %s: %s\n", what.c_str(), path.c_str());
  std::abort();
}

// True when `path`, resolved through the links that exist, lies in `root` (or is root).
bool inside(const fs::path& root, const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

// The real file system, refusing (and reporting) any creation outside `root`.
// Making the destination's own parents is allowed (the sandbox holds them).
class FencedFs : public talvorn::testing::ForwardingFs {
 public:
  FencedFs(talvorn::Fs& real, fs::path root) : ForwardingFs(real), root_(std::move(root)) {}
  Status createDirectories(const std::string& p) override {
    // A missing destination is created with its parents by the first entry written.
    if (!inside(root_, p) && !inside(p, root_.string())) escaped("directory", p);
    return real_.createDirectories(p);
  }
  Status rename(const std::string& from, const std::string& to) override {
    if (!inside(root_, from) || !inside(root_, to)) escaped("rename", to);
    return real_.rename(from, to);
  }
  Status removeFile(const std::string& p) override {
    if (!inside(root_, p)) escaped("remove", p);
    return real_.removeFile(p);
  }
  Status removeTree(const std::string& p) override {
    if (!inside(root_, p)) escaped("remove", p);
    return real_.removeTree(p);
  }
  Status createFile(const std::string& p, unsigned perm, bool rw, talvorn::CreateMode mode,
                    std::unique_ptr<WritableFile>& out) override {
    if (!inside(root_, p)) escaped("file", p);
    return real_.createFile(p, perm, rw, mode, out);
  }

 private:
  fs::path root_;
};

struct Sandbox {
  fs::path top;   // <tmp>/zip_fuzz.<pid>: holds the archive and the destination
  fs::path dest;  // the work directory top/a/b/dest, deep enough for "../../" to stay inside top
  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp != nullptr && *tmp != '\0' ? tmp : (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp");
    top = fs::weakly_canonical(base / ("zip_fuzz." + std::to_string(getpid())));
    dest = top / "a" / "b" / "dest";
    fs::remove_all(top);
    fs::create_directories(dest.parent_path());
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

// Every path under top other than the archive and the destination's own chain.
void checkTree(const Sandbox& box) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(box.top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == box.top / "in.zip" || p == box.top / "a" || p == box.top / "a" / "b") continue;
    if (!inside(box.dest, p.string())) escaped("left", p.string());
  }
}

// The bundle a failed install must leave as it was.
constexpr char kOldAdb[] = "old adb";

void putOldBundle(const Sandbox& box) {
  fs::create_directories(box.dest / "platform-tools");
  if (FILE* f = std::fopen((box.dest / "platform-tools" / "adb").c_str(), "wb")) {
    std::fputs(kOldAdb, f);
    std::fclose(f);
  } else {
    std::abort();
  }
}

bool oldBundleStands(const Sandbox& box) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(box.dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    found.push_back(it->path());
  if (found.size() != 2) return false;
  std::string data;
  if (FILE* f = std::fopen((box.dest / "platform-tools" / "adb").c_str(), "rb")) {
    char buf[32];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    data.assign(buf, n);
    std::fclose(f);
  }
  return data == kOldAdb;
}

}  // namespace

// As the program does at start, before any thread.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  talvorn::nameLocalTimeZone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox box;
  static std::unique_ptr<talvorn::Fs> real = talvorn::makeFs();
  static FencedFs fenced(*real, box.dest);

  std::error_code ec;
  fs::remove_all(box.dest, ec);
  putOldBundle(box);
  const std::string zipPath = (box.top / "in.zip").string();
  if (FILE* f = std::fopen(zipPath.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    std::abort();
  }
  talvorn::Status err = talvorn::installBundle(fenced, zipPath, box.dest.string());
  checkTree(box);
  if (err && !oldBundleStands(box)) leftBehind("a failed install changed the old bundle", box.dest.string());
  if (!err)
    for (auto it = fs::directory_iterator(box.dest, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename() != "platform-tools") leftBehind("left beside the bundle", it->path().string());
  return 0;
}
