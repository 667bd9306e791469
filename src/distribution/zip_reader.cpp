#include "distribution/zip_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace talvorn {

namespace {

constexpr size_t kWindow = 256 * 1024;

// The state behind one archive's source: the open file, the reading position libzip sees,
// and the window of the file last read.
struct Reader {
  std::unique_ptr<ReadableFile> file;
  std::string* readError = nullptr;  // where a failed read leaves the file system's message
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

  // Fills the window with the file's bytes at `at`: one positional read for a whole window.
  // -1 on a failed read, else how many bytes came (0 at the end of the file).
  int64_t fill(uint64_t at) {
    size_t got = 0;
    Status err = file->readAt(at, window.get(), kWindow, got);
    windowAt = at;
    windowLen = err ? 0 : got;
    if (err) {
      *readError = err->message();
      zip_error_set(&error, ZIP_ER_READ, EIO);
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
      int64_t n = fill(at);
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

std::string describe(zip_error_t& ze) {
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// The system's words in a file-system error about `path` ("<op> <path>: <words>"), to stand
// after libzip's own "Can't open file: " as they did when libzip opened the file itself.
std::string systemWords(const Error& err, const std::string& op, const std::string& path) {
  const std::string prefix = op + " " + path + ": ";
  const std::string& text = err.message();
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

}  // namespace

zip_t* openZipForReading(Fs& fs, const std::string& path, std::string& error, std::string& readError) {
  auto reader = std::make_unique<Reader>();
  reader->readError = &readError;
  if (Status err = fs.openRead(path, reader->file)) {
    if (fs.stat(path).state == PathState::Missing) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, ZIP_ER_NOENT);
      error = describe(ze);
    } else {
      error = "Can't open file: " + systemWords(*err, "open", path);
    }
    return nullptr;
  }
  if (Status err = reader->file->size(reader->size)) {
    error = err->message();
    return nullptr;
  }
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* source = zip_source_function_create(callback, reader.get(), &ze);
  if (source == nullptr) {
    error = describe(ze);
    return nullptr;
  }
  reader.release();  // the source owns it now: freed through ZIP_SOURCE_FREE
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &ze);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string why = describe(ze);
    error = readError.empty() ? why : readError;
    return nullptr;
  }
  zip_error_fini(&ze);
  return archive;
}

}  // namespace talvorn
