#include "distribution/zip.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "distribution/zip_reader.h"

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

Error entryError(std::string_view name, std::string_view what) {
  return Error("zip entry " + clipQuote(name) + ": " + std::string(what));
}

// Where the operator is shown a place in the staging folder `stage`: the same place under
// `shown`, with the archive's part of the path clipped.
std::string shownPlace(const std::string& stage, const std::string& shown, std::string_view used) {
  return shown + clipQuote(used.substr(std::min(stage.size(), used.size())));
}

// A file system's error about `used` (in `stage`) or one of its parent folders, as the
// operator reads it: the file system words it "<op> <path>: <the system's words>", and the
// message is made with the shown place and those words. Other wording is kept as it is.
Error shownFsError(const Error& err, std::string_view op, const std::string& stage, const std::string& shown,
                   const std::string& used) {
  const std::string& msg = err.message();
  for (size_t end = used.size(); end != std::string::npos && end > stage.size();
       end = used.rfind(kPathSep, end - 1)) {
    const std::string head = std::string(op) + " " + used.substr(0, end) + ": ";
    if (msg.starts_with(head))
      return Error(std::string(op) + " " + shownPlace(stage, shown, used.substr(0, end)) + ": " +
                   msg.substr(head.size()));
  }
  return err;
}

// The folder entries are unpacked into, and where its content is shown to the operator.
struct Staging {
  const std::string& stage;
  const std::string& shown;
};

// An open archive, discarded at the end of the scope; `error` says why it could not be
// opened, `readError` why a read of it failed later (empty: libzip's own words say it).
struct Archive {
  zip_t* a = nullptr;
  Status error;
  std::string readError;
  Archive(Fs& fs, const std::string& zipPath) {
    std::string why;
    a = openZipForReading(fs, zipPath, why, readError);
    if (a == nullptr) error = Error("open zip " + zipPath + ": " + why);
  }
  ~Archive() {
    if (a != nullptr) zip_discard(a);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
};

// Writes the data of entry `index` to `out`. The data stream checks the CRC-32 once read to
// its end; the byte count is checked here against the size the archive records (the reader
// does not), reading no more than one byte past it. File-system errors name `out` as shown
// through `place`.
Status copyZipEntry(Archive& source, zip_uint64_t index, std::string_view name, unsigned perm,
                    Fs& fs, const std::string& out, const Staging& place, std::vector<char>& buf) {
  zip_t* archive = source.a;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return entryError(name, zip_strerror(archive));
  // Only stored and deflated data are accepted, whatever else the reader could unpack.
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    return entryError(name, "Compression method not supported");
  if (!(st.valid & ZIP_STAT_SIZE)) return entryError(name, "no size recorded");
  const zip_uint64_t recorded = st.size;

  // Closed on every way out, an unwinding one too; declared before the file, so that the
  // file is closed first.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> data(zip_fopen_index(archive, index, 0), zip_fclose);
  if (data == nullptr) return entryError(name, zip_strerror(archive));
  std::unique_ptr<WritableFile> file;
  if (Status err = fs.createFile(out, perm, /*readWrite=*/false, CreateMode::Truncate, file))
    return shownFsError(*err, "open", place.stage, place.shown, out);
  Status result;
  zip_uint64_t count = 0;
  for (;;) {
    zip_uint64_t left = recorded - count;  // one byte more is asked for, to see an overlong entry
    size_t want = left >= buf.size() ? buf.size() : static_cast<size_t>(left) + 1;
    zip_int64_t n = zip_fread(data.get(), buf.data(), want);
    if (n < 0) {
      // A failed read of the archive in the file system's words; libzip's for damaged data.
      result = source.readError.empty() ? entryError(name, zip_file_strerror(data.get()))
                                        : entryError(name, source.readError);
      break;
    }
    if (n == 0) {
      if (count != recorded)
        result = entryError(name, "data ends after " + std::to_string(count) + " of the " +
                                      std::to_string(recorded) + " bytes recorded");
      break;
    }
    count += static_cast<zip_uint64_t>(n);
    if (count > recorded) {
      result = entryError(name, "data longer than the " + std::to_string(recorded) + " bytes recorded");
      break;
    }
    if (Status err = file->write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      result = shownFsError(*err, "write", place.stage, place.shown, out);
      break;
    }
  }
  return result;
}

// Unpacks every entry into `stage`, made fresh (anything there first is removed) just before
// the first entry is written. Errors show paths under `stage` as under `shown`. `made` tells
// whether `stage` was made (the caller removes it).
Status unpackAll(Fs& fs, Archive& source, const std::string& stage, const std::string& shown, bool& made) {
  zip_t* archive = source.a;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<char> buf(64 * 1024);  // one for every entry: thousands of small files
  std::set<std::string> madeDirs;    // folders known to stand, so each is made once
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

    if (!made) {
      // One left by an interrupted run goes first.
      if (Status err = fs.removeTree(stage)) return err;
      if (Status err = fs.createDirectories(stage)) return err;
      made = true;
    }
    // Joined as text: a leading separator in the name must not make it absolute.
    std::string target = joinPath(stage, converted);
    bool dir = isDirEntry(name, host, attrs);
    std::string parent = dir ? target : parentDir(target);
    if (!parent.empty() && madeDirs.count(parent) == 0) {
      if (Status err = fs.createDirectories(parent)) return shownFsError(*err, "mkdir", stage, shown, parent);
      madeDirs.insert(parent);
    }
    if (!dir)
      if (Status err = copyZipEntry(source, index, name, filePerm(host, attrs), fs, target, {stage, shown}, buf))
        return err;
  }
  return std::nullopt;
}

}  // namespace

Status extractZipFresh(Fs& fs, const std::string& zipPath, const std::string& fresh,
                       const std::string& shown) {
  Archive archive(fs, zipPath);
  if (archive.a == nullptr) return archive.error;
  bool made = false;
  Status err = unpackAll(fs, archive, fresh, shown, made);
  if (err && made) (void)fs.removeTree(fresh);
  return err;
}

}  // namespace talvorn
