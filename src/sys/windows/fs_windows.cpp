// Files on Windows through the wide API, so non-ASCII paths work whatever the code page.
#include <windows.h>

#include "core/paths.h"
#include "sys/real.h"
#include "sys/windows/win_util.h"

namespace talvorn {

namespace {

// ERROR_STOPPED_ON_SYMLINK ("The create operation stopped after reaching a symbolic link"),
// which MinGW-w64's headers lack.
constexpr DWORD kStoppedOnLink = 681;

bool isNotFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

class WindowsWritableFile : public WritableFile {
 public:
  WindowsWritableFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WindowsWritableFile() override { CloseHandle(h_); }
  Status write(std::string_view data) override {
    while (!data.empty()) {
      DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
      DWORD n = 0;
      if (!WriteFile(h_, data.data(), chunk, &n, nullptr)) return win::sysError("write", path_, GetLastError());
      data.remove_prefix(n);
    }
    return std::nullopt;
  }

 private:
  HANDLE h_;
  std::string path_;
};

class WindowsReadableFile : public ReadableFile {
 public:
  WindowsReadableFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WindowsReadableFile() override { CloseHandle(h_); }
  Status read(char* buf, size_t cap, size_t& got) override {
    DWORD chunk = cap > (1u << 30) ? (1u << 30) : static_cast<DWORD>(cap);
    DWORD n = 0;
    got = 0;
    if (!ReadFile(h_, buf, chunk, &n, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return std::nullopt;  // the end, for a pipe
      return win::sysError("read", path_, code);
    }
    got = n;
    return std::nullopt;
  }
  Status readAt(uint64_t offset, char* buf, size_t cap, size_t& got) override {
    DWORD chunk = cap > (1u << 30) ? (1u << 30) : static_cast<DWORD>(cap);
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    got = 0;
    if (!ReadFile(h_, buf, chunk, &n, &at)) {
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) return std::nullopt;  // at or past the end
      return win::sysError("read", path_, code);
    }
    got = n;
    return std::nullopt;
  }
  Status size(uint64_t& out) override {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(h_, &n)) return win::sysError("stat", path_, GetLastError());
    out = static_cast<uint64_t>(n.QuadPart);
    return std::nullopt;
  }

 private:
  HANDLE h_;
  std::string path_;
};

// The lock sits on one byte far past any content, because a locked range cannot be read by
// others on Windows and the holder's id must stay readable. Closing the handle (or the
// process's end) releases it.
constexpr DWORD kLockOffsetHigh = 0x40000000;

class WindowsFileLock : public FileLock {
 public:
  explicit WindowsFileLock(HANDLE h) : h_(h) {}
  ~WindowsFileLock() override { CloseHandle(h_); }

 private:
  HANDLE h_;
};

class WindowsFs : public Fs {
 private:
  static PathInfo describe(const std::string& path) {
    PathInfo info;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(win::wide(path).c_str(), GetFileExInfoStandard, &data)) {
      DWORD code = GetLastError();
      info.state = isNotFound(code) ? PathState::Missing : PathState::Failed;
      info.error = win::sysError("stat", path, code).message();
      return info;
    }
    info.state = PathState::Exists;
    info.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.isRegular = !info.isDir && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    info.isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Windows starts any file by its extension; there is no execute bit to test.
    info.executable = info.isRegular;
    return info;
  }

  // The error for a link or junction standing at `path`, which is never opened through.
  static Status refuseLink(const std::wstring& w, const std::string& path) {
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      return win::sysError("open", path, kStoppedOnLink);
    return std::nullopt;
  }

  // Removes one entry whose attributes are `attrs`: a directory's contents first, unless it
  // is a junction or link, which goes as it is. Read-only files lose that attribute first.
  static Status removeEntry(const std::wstring& w, DWORD attrs) {
    bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (dir && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      Status first;
      WIN32_FIND_DATAW found;
      HANDLE find = FindFirstFileW((w + L"\\*").c_str(), &found);
      if (find != INVALID_HANDLE_VALUE) {
        do {
          std::wstring_view name = found.cFileName;
          if (name == L"." || name == L"..") continue;
          Status err = removeEntry(w + L"\\" + std::wstring(name), found.dwFileAttributes);
          if (err && !first) first = std::move(err);
        } while (FindNextFileW(find, &found));
        FindClose(find);
      }
      if (first) return first;
    } else if (attrs & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    if (!(dir ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str())))
      return win::sysError("remove", win::narrow(w), GetLastError());
    return std::nullopt;
  }

 public:
  // GetFileAttributesEx describes a link or junction itself, not what it points to.
  PathInfo stat(const std::string& path) override { return describe(path); }
  PathInfo statLink(const std::string& path) override { return describe(path); }

  Status createDirectories(const std::string& path) override {
    std::wstring w = win::wide(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
      return win::sysError("mkdir", path, ERROR_ALREADY_EXISTS);
    }
    // Parents first, then this one; a drive or share root ends the climb.
    std::string parent = cleanPath(path + "\\..", '\\');
    if (parent.size() < cleanPath(path, '\\').size() && parent != ".") {
      if (Status err = createDirectories(parent)) return err;
    }
    if (!CreateDirectoryW(w.c_str(), nullptr)) {
      DWORD code = GetLastError();
      attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
      return win::sysError("mkdir", path, code);
    }
    return std::nullopt;
  }

  Status rename(const std::string& from, const std::string& to) override {
    // std::rename (MoveFileW) refuses to replace an existing file.
    if (!MoveFileExW(win::wide(from).c_str(), win::wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
      return Error("rename " + from + " " + to + ": " + win::systemMessage(GetLastError()));
    return std::nullopt;
  }

  Status removeFile(const std::string& path) override {
    if (!DeleteFileW(win::wide(path).c_str())) return win::sysError("remove", path, GetLastError());
    return std::nullopt;
  }

  Status removeTree(const std::string& path) override {
    std::wstring w = win::wide(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      DWORD code = GetLastError();
      return isNotFound(code) ? std::nullopt : Status(win::sysError("remove", path, code));
    }
    return removeEntry(w, attrs);
  }

  Status createFile(const std::string& path, unsigned perm, bool readWrite, CreateMode mode,
                    std::unique_ptr<WritableFile>& out) override {
    std::wstring w = win::wide(path);
    DWORD access = readWrite ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_WRITE;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // A link or junction standing at the path is opened itself, never what it points to.
    DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
    DWORD attrs = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (mode == CreateMode::Exclusive) {
      h = CreateFileW(w.c_str(), access, share, nullptr, CREATE_NEW, attrs | flags, nullptr);
      if (h == INVALID_HANDLE_VALUE) return win::sysError("open", path, GetLastError());
      out = std::make_unique<WindowsWritableFile>(h, path);
      return std::nullopt;
    }
    if (Status err = refuseLink(w, path)) return err;
    if (attrs == FILE_ATTRIBUTE_READONLY) {
      // Only a new file gets the read-only attribute; an existing one keeps its own, as
      // with open(2). CREATE_ALWAYS would change it, so truncate an existing file first.
      h = CreateFileW(w.c_str(), access, share, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (!isNotFound(code)) return win::sysError("open", path, code);
      }
    }
    if (h == INVALID_HANDLE_VALUE)
      h = CreateFileW(w.c_str(), access, share, nullptr, CREATE_ALWAYS, attrs | flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::sysError("open", path, GetLastError());
    out = std::make_unique<WindowsWritableFile>(h, path);
    return std::nullopt;
  }

  Status checkWritable(const std::string& path) override {
    std::wstring w = win::wide(path);
    if (GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
      DWORD code = GetLastError();
      return isNotFound(code) ? std::nullopt : Status(win::sysError("open", path, code));
    }
    if (Status err = refuseLink(w, path)) return err;
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::sysError("open", path, GetLastError());
    CloseHandle(h);
    return std::nullopt;
  }

  Status openRead(const std::string& path, std::unique_ptr<ReadableFile>& out) override {
    HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::sysError("open", path, GetLastError());
    out = std::make_unique<WindowsReadableFile>(h, path);
    return std::nullopt;
  }

  // Volume serial number and file index name a file whatever the path's spelling.
  bool sameFile(const std::string& a, const std::string& b) override {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    if (!fileIdentity(a, ia) || !fileIdentity(b, ib)) return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
  }

 private:
  static bool fileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = CreateFileW(win::wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
  }

  LockAttempt lockFile(const std::string& path) override {
    LockAttempt attempt;
    // Not inheritable: an adb server started by a child must never keep the lock.
    HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      attempt.error = win::sysError("open", path, GetLastError());
      return attempt;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      DWORD code = GetLastError();
      if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
        attempt.busy = true;
        char buf[64];
        DWORD n = 0;
        if (ReadFile(h, buf, sizeof buf, &n, nullptr)) attempt.holder.assign(buf, n);
      } else {
        attempt.error = win::sysError("lock", path, code);
      }
      CloseHandle(h);
      return attempt;
    }
    // Only the holder writes, so the content is never another run's half-written id.
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    DWORD n = 0;
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER) {
      WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
      SetEndOfFile(h);
    }
    attempt.lock = std::make_unique<WindowsFileLock>(h);
    return attempt;
  }
};

}  // namespace

std::unique_ptr<Fs> makeFs() { return std::make_unique<WindowsFs>(); }

}  // namespace talvorn
