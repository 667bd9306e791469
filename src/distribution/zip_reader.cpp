#include "distribution/zip_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include "sys/windows/win_util.h"
#else
#include <stdlib.h>
#endif

namespace talvorn {

namespace {

constexpr size_t kWindow = 256 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openFile(const std::string& path) {
#ifdef _WIN32
  return File(_wfopen(win::wide(path).c_str(), L"rb"));
#else
  return File(std::fopen(path.c_str(), "rb"));
#endif
}

bool seekTo(std::FILE* f, uint64_t at) {
#ifdef _WIN32
  return _fseeki64(f, static_cast<long long>(at), SEEK_SET) == 0;
#else
  return fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0;
#endif
}

bool sizeOf(std::FILE* f, uint64_t& size) {
#ifdef _WIN32
  if (_fseeki64(f, 0, SEEK_END) != 0) return false;
  long long end = _ftelli64(f);
#else
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  off_t end = ftello(f);
#endif
  if (end < 0) return false;
  size = static_cast<uint64_t>(end);
  return true;
}

// The state behind one archive's source: the open file, the reading position libzip sees,
// and the window of the file last read.
struct Reader {
  File file;
  uint64_t size = 0;
  uint64_t pos = 0;  // where libzip reads next
  uint64_t windowAt = 0;
  std::unique_ptr<char[]> window{new char[kWindow]};
  size_t windowLen = 0;  // how many bytes at windowAt the window holds
  zip_error_t error;

  Reader() { zip_error_init(&error); }
  ~Reader() { zip_error_fini(&error); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads up to `len` bytes at `at` straight from the file: one seek for a whole window.
  int64_t readAt(uint64_t at, char* out, size_t len) {
    if (!seekTo(file.get(), at)) {
      zip_error_set(&error, ZIP_ER_SEEK, errno);
      return -1;
    }
    size_t got = std::fread(out, 1, len, file.get());
    if (got < len && std::ferror(file.get())) {
      zip_error_set(&error, ZIP_ER_READ, errno);
      return -1;
    }
    return static_cast<int64_t>(got);
  }

  int64_t read(char* out, uint64_t asked) {
    uint64_t len = pos < size ? std::min<uint64_t>(asked, size - pos) : 0;
    uint64_t done = 0;
    while (done < len) {
      uint64_t at = pos + done;
      size_t want = static_cast<size_t>(len - done);
      if (at >= windowAt && at < windowAt + windowLen) {
        size_t from = static_cast<size_t>(at - windowAt);
        size_t n = std::min(want, windowLen - from);
        std::memcpy(out + done, window.get() + from, n);
        done += n;
        continue;
      }
      int64_t n = readAt(at, window.get(), kWindow);
      windowAt = at;
      windowLen = n > 0 ? static_cast<size_t>(n) : 0;
      if (n < 0) return -1;
      if (n == 0) break;  // the file ends sooner than it did when opened
    }
    pos += done;
    return static_cast<int64_t>(done);
  }
};

zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* r = static_cast<Reader*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      r->pos = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return r->read(static_cast<char*>(data), len);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = r->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&r->error, data, len);
    case ZIP_SOURCE_FREE:
      delete r;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t at = zip_source_seek_compute_offset(r->pos, r->size, data, len, &r->error);
      if (at < 0) return -1;
      r->pos = static_cast<uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(r->pos);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;  // an empty file is no archive
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&r->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

#ifndef _WIN32
// libzip turns every entry's DOS time into a time_t with mktime as it reads the central
// directory, and with TZ unset glibc looks at /etc/localtime again on each call: 10,000
// entries, 10,000 stats, a tenth of an extraction of small files. Naming that same file in
// TZ while the directory is read lets glibc load it once. Archives are read in the adb step,
// before any other thread runs, so the environment never changes under another reader.
class LocalTimeReadOnce {
 public:
  LocalTimeReadOnce() : set_(getenv("TZ") == nullptr && setenv("TZ", ":/etc/localtime", 0) == 0) {}
  ~LocalTimeReadOnce() {
    if (set_) unsetenv("TZ");
  }
  LocalTimeReadOnce(const LocalTimeReadOnce&) = delete;
  LocalTimeReadOnce& operator=(const LocalTimeReadOnce&) = delete;

 private:
  bool set_;
};
#endif

std::string describe(zip_error_t& ze) {
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

}  // namespace

zip_t* openZipForReading(const std::string& path, std::string& error) {
  zip_error_t ze;
  zip_error_init(&ze);
  auto reader = std::make_unique<Reader>();
  reader->file = openFile(path);
  if (reader->file == nullptr) {
    zip_error_set(&ze, errno == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN, errno);
    error = describe(ze);
    return nullptr;
  }
  // Each read fills the window itself; a second buffer below it would only copy twice.
  std::setvbuf(reader->file.get(), nullptr, _IONBF, 0);
  if (!sizeOf(reader->file.get(), reader->size)) {
    zip_error_set(&ze, ZIP_ER_SEEK, errno);
    error = describe(ze);
    return nullptr;
  }
  zip_source_t* source = zip_source_function_create(callback, reader.get(), &ze);
  if (source == nullptr) {
    error = describe(ze);
    return nullptr;
  }
  reader.release();  // the source owns it now: freed through ZIP_SOURCE_FREE
#ifndef _WIN32
  LocalTimeReadOnce zone;
#endif
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &ze);
  if (archive == nullptr) {
    zip_source_free(source);
    error = describe(ze);
    return nullptr;
  }
  zip_error_fini(&ze);
  return archive;
}

}  // namespace talvorn
