// Files on Windows through the wide API, so non-ASCII paths work whatever the code page.
#include <windows.h>

#include <vector>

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

  // Opens the entry at `w` itself, a directory too: a link or junction there is opened as
  // it is, never what it points to. Others keep the sharing `share` allows.
  static HANDLE openEntry(const std::wstring& w, DWORD access, DWORD share) {
    return CreateFileW(w.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }

  // Deletes the entry open as `h` (named `w` for errors) when the handle closes; its
  // read-only attribute goes first when `attrs` has it.
  static Status deleteOpened(HANDLE h, const std::wstring& w, DWORD attrs) {
    if (attrs & FILE_ATTRIBUTE_READONLY) {
      FILE_BASIC_INFO basic{};  // zero times stay as they are
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
      return win::sysError("remove", win::narrow(w), GetLastError());
    return std::nullopt;
  }

  // The names in the directory open as `h` (named `w` for errors), "." and ".." left out:
  // read through the handle itself, which a listing by name could not share.
  static Status listOpened(HANDLE h, const std::wstring& w, std::vector<std::wstring>& names) {
    std::vector<LONGLONG> buf(8192);  // 64 KiB, aligned for the records
    const DWORD size = static_cast<DWORD>(buf.size() * sizeof(LONGLONG));
    FILE_INFO_BY_HANDLE_CLASS query = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(h, query, buf.data(), size)) {
      query = FileIdBothDirectoryInfo;
      const char* at = reinterpret_cast<const char*>(buf.data());
      for (;;) {
        auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") names.push_back(std::move(name));
        if (entry->NextEntryOffset == 0) break;
        at += entry->NextEntryOffset;
      }
    }
    DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) return win::sysError("list", win::narrow(w), code);
    return std::nullopt;
  }

  // Removes the entry at `w` and, when it is a directory (not a junction or link), its
  // contents first. Every decision comes from the entry's own handle, which nobody may rename
  // or delete while it is open, so a junction swapped in after the listing is still removed
  // itself and never descended into. A missing entry is success.
  static Status removeEntry(const std::wstring& w) {
    win::Handle h(openEntry(w, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!h.valid()) {
      DWORD code = GetLastError();
      return isNotFound(code) ? std::nullopt : Status(win::sysError("remove", win::narrow(w), code));
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info))
      return win::sysError("remove", win::narrow(w), GetLastError());
    const DWORD attrs = info.dwFileAttributes;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      std::vector<std::wstring> names;
      if (Status err = listOpened(h.get(), w, names)) return err;
      Status first;
      for (const std::wstring& name : names) {
        Status err = removeEntry(w + L"\\" + name);
        if (err && !first) first = std::move(err);
      }
      if (first) return first;
    }
    return deleteOpened(h.get(), w, attrs);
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
    std::wstring w = win::wide(path);
    win::Handle h(openEntry(w, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!h.valid()) return win::sysError("remove", path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return win::sysError("remove", path, GetLastError());
    // A folder is no file (DeleteFile refuses one too); a junction or folder link is removed
    // itself, as unlink removes a link.
    const DWORD attrs = info.dwFileAttributes;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      return win::sysError("remove", path, ERROR_ACCESS_DENIED);
    // Read-only files stay, as DeleteFile leaves them.
    return deleteOpened(h.get(), w, attrs & ~FILE_ATTRIBUTE_READONLY);
  }

  Status removeTree(const std::string& path) override { return removeEntry(win::wide(path)); }

  Status createFile(const std::string& path, unsigned perm, bool readWrite, CreateMode mode,
                    std::unique_ptr<WritableFile>& out) override {
    std::wstring w = win::wide(path);
    DWORD access = readWrite ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_WRITE;
    // Readers are welcome; a second writer (or a delete, a rename) waits for the close.
    DWORD share = FILE_SHARE_READ;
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
    // Others may read along (adb, while it installs the file), but not change, delete or
    // replace it until the handle is closed.
    HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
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
    std::wstring w = win::wide(path);
    // Not inheritable: an adb server started by a child must never keep the lock. The entry
    // itself is opened, a folder, link or junction too, so that its kind is told by handle.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    bool writable = true;
    win::Handle h(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS, flags, nullptr));
    if (!h.valid() && GetLastError() == ERROR_ACCESS_DENIED) {
      // A read-only file, another user's, or a folder: LockFileEx takes a read-only handle
      // too, only our id cannot be written then.
      writable = false;
      *h.out() = CreateFileW(w.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
    }
    if (!h.valid()) {
      attempt.error = win::sysError("open", path, GetLastError());
      return attempt;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) {
      attempt.error = win::sysError("open", path, GetLastError());
      return attempt;
    }
    if (GetFileType(h.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      attempt.notRegular = true;
      return attempt;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      DWORD code = GetLastError();
      if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
        attempt.busy = true;
        char buf[64];
        DWORD n = 0;
        if (ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) attempt.holder.assign(buf, n);
      } else {
        attempt.error = win::sysError("lock", path, code);
      }
      return attempt;
    }
    // Only the holder writes, so the content is never another run's half-written id. Emptied
    // first: a shorter id must not leave the end of a longer one behind it.
    if (writable && SetFilePointer(h.get(), 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
        SetEndOfFile(h.get())) {
      const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
      DWORD n = 0;
      WriteFile(h.get(), pid.data(), static_cast<DWORD>(pid.size()), &n, nullptr);
    }
    HANDLE held = h.get();
    *h.out() = nullptr;  // the lock owns it now
    attempt.lock = std::make_unique<WindowsFileLock>(held);
    return attempt;
  }
};

}  // namespace

std::unique_ptr<Fs> makeFs() { return std::make_unique<WindowsFs>(); }

}  // namespace talvorn
