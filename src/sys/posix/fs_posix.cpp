#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sys/real.h"

namespace talvorn {

namespace {

Error sysError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + strerror(err));
}

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override { close(fd_); }
  Status write(std::string_view data) override {
    // One write may take only part of the data, so the loop drops what was taken and sends the
    // rest; empty data succeeds without a system call.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("write", path_, errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::string path_;
};

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadableFile() override { close(fd_); }
  Status read(char* buf, size_t cap, size_t& got) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, cap);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        got = 0;
        return sysError("read", path_, errno);
      }
      got = static_cast<size_t>(n);
      return std::nullopt;
    }
  }
  Status readAt(uint64_t offset, char* buf, size_t cap, size_t& got) override {
    got = 0;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;  // past any end
    for (;;) {
      ssize_t n = ::pread(fd_, buf, cap, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("read", path_, errno);
      got = static_cast<size_t>(n);
      return std::nullopt;
    }
  }
  Status size(uint64_t& out) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return sysError("stat", path_, errno);
    out = static_cast<uint64_t>(st.st_size);
    return std::nullopt;
  }

 private:
  int fd_;
  std::string path_;
};

// flock belongs to the open file: closing the descriptor (or the process's end) releases it.
class PosixFileLock : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { close(fd_); }

 private:
  int fd_;
};

class PosixFs : public Fs {
 private:
  // The caller picks the query: ::stat follows links, so isLink stays false, while ::lstat
  // describes the link itself.
  static PathInfo describe(const std::string& path, int (*query)(const char*, struct stat*)) {
    PathInfo info;
    struct stat st;
    if (query(path.c_str(), &st) != 0) {
      // Only ENOENT counts as missing; a parent that is a regular file (ENOTDIR) or may not be
      // searched (EACCES) gives Failed.
      info.state = errno == ENOENT ? PathState::Missing : PathState::Failed;
      info.error = sysError("stat", path, errno).message();
      return info;
    }
    info.state = PathState::Exists;
    info.isDir = S_ISDIR(st.st_mode);
    info.isRegular = S_ISREG(st.st_mode);
    info.isLink = S_ISLNK(st.st_mode);
    // Any one execute bit is enough: 0744 gives true, 0644 false. Whether this process may run the
    // file is not checked.
    info.executable = info.isRegular && (st.st_mode & 0111) != 0;
    return info;
  }

 public:
  PathInfo stat(const std::string& path) override { return describe(path, ::stat); }
  PathInfo statLink(const std::string& path) override { return describe(path, ::lstat); }

  Status createDirectories(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return std::nullopt;
      return sysError("mkdir", path, ENOTDIR);
    }
    // Parents first, then this one.
    size_t end = path.find_last_not_of('/');
    // Trailing slashes are skipped first: for "a/b/", end is 2 and slash is 1, so the parent is
    // "a".
    size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
      std::string parent = path.substr(0, slash);
      if (Status err = createDirectories(parent)) return err;
    }
    if (mkdir(path.c_str(), 0755) != 0) {
      // Another process may have made the directory since the first stat, which counts as success.
      // The errno of mkdir is saved because the second stat can overwrite it.
      int err = errno;
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
      return sysError("mkdir", path, err);
    }
    return std::nullopt;
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Error("rename " + from + " " + to + ": " + strerror(errno));
    return std::nullopt;
  }

  Status removeFile(const std::string& path) override {
    if (unlink(path.c_str()) != 0) return sysError("remove", path, errno);
    return std::nullopt;
  }

  Status removeTree(const std::string& path) override {
    // remove_all removes a symbolic link itself and never descends through one.
    std::error_code ec;
    // A path that is already missing is no error here, unlike in removeFile.
    std::filesystem::remove_all(path, ec);
    if (ec) return Error("remove " + path + ": " + ec.message());
    return std::nullopt;
  }

  Status createFile(const std::string& path, unsigned perm, bool readWrite, CreateMode mode,
                    std::unique_ptr<WritableFile>& out) override {
    // Exclusive fails if the path exists; otherwise an existing file is emptied. O_NOFOLLOW
    // refuses a symbolic link only as the last component, so links among the parent directories
    // are still followed.
    int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC | (readWrite ? O_RDWR : O_WRONLY) |
                (mode == CreateMode::Exclusive ? O_EXCL : O_TRUNC);
    int fd = open(path.c_str(), flags, static_cast<mode_t>(perm));
    if (fd < 0) return sysError("open", path, errno);
    out = std::make_unique<PosixWritableFile>(fd, path);
    return std::nullopt;
  }

  Status checkWritable(const std::string& path) override {
    // Non-blocking, so that a pipe without a reader fails instead of waiting for one.
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A missing file passes, and with neither O_CREAT nor O_TRUNC set the check leaves the disk
    // unchanged.
    if (fd < 0) return errno == ENOENT ? std::nullopt : Status(sysError("open", path, errno));
    close(fd);
    return std::nullopt;
  }

  Status openRead(const std::string& path, std::unique_ptr<ReadableFile>& out) override {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    out = std::make_unique<PosixReadableFile>(fd, path);
    return std::nullopt;
  }

  bool sameFile(const std::string& a, const std::string& b) override {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    // Inode numbers are unique only within one device, so both values must match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

  LockAttempt lockFile(const std::string& path) override {
    LockAttempt attempt;
    // Non-blocking, so that a FIFO standing there is looked at instead of waited on.
    const int common = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    bool writable = true;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | common, 0644);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      // A file left by a run under another user (root, through sudo) still locks: through a
      // read-only descriptor, which flock accepts, only without our id in it.
      writable = false;
      fd = open(path.c_str(), O_RDONLY | common);
    }
    if (fd < 0) {
      const int err = errno;
      struct stat st;
      if (err == ELOOP || err == EISDIR || err == ENXIO ||
          (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
        attempt.notRegular = true;
      else
        attempt.error = sysError("open", path, err);
      return attempt;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      attempt.notRegular = true;
      close(fd);
      return attempt;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      if (errno == EWOULDBLOCK) {
        attempt.busy = true;
        char buf[64];
        ssize_t n = pread(fd, buf, sizeof buf, 0);
        if (n > 0) attempt.holder.assign(buf, static_cast<size_t>(n));
      } else {
        attempt.error = sysError("lock", path, errno);
      }
      close(fd);
      return attempt;
    }
    // Only the holder writes, so the content is never another run's half-written id. Emptied
    // first: a shorter id must not leave the end of a longer one behind it.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (writable && (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0)) {
      // The lock counts even when the id cannot be written.
    }
    attempt.lock = std::make_unique<PosixFileLock>(fd);
    return attempt;
  }
};

}  // namespace

std::unique_ptr<Fs> makeFs() { return std::make_unique<PosixFs>(); }

}  // namespace talvorn
