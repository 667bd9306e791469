#include "dist/zip.h"

#include <zip.h>

#include <vector>

#include "core/paths.h"
#include "core/text.h"

namespace talvorn {

namespace {

// Host systems (upper byte of "version made by").
constexpr int kHostMsdos = 0;
constexpr int kHostUnix = 3;
constexpr int kHostNtfs11 = 11;  // treated like VFAT, as other readers do
constexpr int kHostVfat = 14;
constexpr int kHostOsx = 19;

constexpr zip_uint32_t kMsdosReadOnly = 0x01;
constexpr zip_uint32_t kMsdosDir = 0x10;
constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixDir = 0040000;

bool unixHost(int host) { return host == kHostUnix || host == kHostOsx; }
bool msdosHost(int host) { return host == kHostMsdos || host == kHostNtfs11 || host == kHostVfat; }

bool isDirEntry(std::string_view name, int host, zip_uint32_t attrs) {
  if (!name.empty() && name.back() == '/') return true;
  if (unixHost(host)) return ((attrs >> 16) & kUnixTypeMask) == kUnixDir;
  if (msdosHost(host)) return (attrs & kMsdosDir) != 0;
  return false;
}

unsigned filePerm(int host, zip_uint32_t attrs) {
  if (unixHost(host)) return (attrs >> 16) & 0777;
  if (msdosHost(host)) return (attrs & kMsdosReadOnly) ? 0444 : 0666;
  return 0;  // unknown origin: no permission at all, so the file comes out read-only
}

// The directory that holds `path` (a cleaned path); "" when it has none.
std::string parentDir(const std::string& path) {
  size_t pos = path.rfind(kPathSep);
  if (pos == std::string::npos) return "";
  std::string parent = path.substr(0, pos == 0 ? 1 : pos);
  if (kPathSep == '\\' && parent.size() == 2 && parent[1] == ':') parent += kPathSep;
  return parent;
}

Error entryError(std::string_view name, const char* what) {
  return Error("zip entry " + std::string(name) + ": " + what);
}

// Writes the data of entry `index` to `out`. The data stream checks CRC-32 and size once
// read to its end; a damaged entry leaves what was written so far.
Status copyZipEntry(zip_t* archive, zip_uint64_t index, std::string_view name, unsigned perm,
                    Fs& fs, const std::string& out) {
  // Only stored and deflated data are accepted, whatever else the reader could unpack.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_METHOD) &&
      st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    return entryError(name, "Compression method not supported");

  zip_file_t* data = zip_fopen_index(archive, index, 0);
  if (data == nullptr) return entryError(name, zip_strerror(archive));
  std::unique_ptr<WritableFile> file;
  if (Status err = fs.createFile(out, perm, /*readWrite=*/false, file)) {
    zip_fclose(data);
    return err;
  }
  Status result;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    zip_int64_t n = zip_fread(data, buf.data(), buf.size());
    if (n < 0) {
      result = entryError(name, zip_file_strerror(data));
      break;
    }
    if (n == 0) break;
    if ((result = file->write(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
  }
  file.reset();  // the file first, then the stream
  zip_fclose(data);
  return result;
}

}  // namespace

Status extractZip(Fs& fs, const std::string& zipPath, const std::string& dest) {
  int code = 0;
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error err("open zip " + zipPath + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return err;
  }
  struct Closer {
    zip_t* a;
    ~Closer() { zip_discard(a); }
  } closer{archive};

  // An empty destination would let a name that starts with "/" land at the root.
  const std::string base = dest.empty() ? "." : dest;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
#ifndef __clang__  // GCC 12 at -O3 sees an overlap here that cannot happen
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    if (raw == nullptr) return entryError("#" + std::to_string(i), zip_strerror(archive));
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
    std::string name(raw);
    std::string converted = name;
    for (char& c : converted)
      if (c == '/') c = kPathSep;
    if (contains(converted, "..")) continue;  // could climb out of dest

    zip_uint8_t host = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &host, &attrs) != 0)
      return entryError(name, zip_strerror(archive));

    // Joined as text: a leading separator in the name must not make it absolute.
    std::string target = joinPath(base, converted);
    if (isDirEntry(name, host, attrs)) {
      if (Status err = fs.createDirectories(target)) return err;
      continue;
    }
    std::string parent = parentDir(target);
    if (!parent.empty())
      if (Status err = fs.createDirectories(parent)) return err;
    if (Status err = copyZipEntry(archive, index, name, filePerm(host, attrs), fs, target))
      return err;
  }
  return std::nullopt;
}

}  // namespace talvorn
