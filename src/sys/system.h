#pragma once

// The only door to the operating system. main builds the real implementations once
// (src/sys/posix or src/sys/windows); unit tests use the fakes in tests/unit/fakes.h.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sys/platform.h"

namespace talvorn {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Standard output and the one line reader over standard input shared by every prompt.
// Threads: one writer and one reader at a time (a batch writes on its main thread and reads
// on its reader thread); a batch's phone workers get a console of the batch's instead.
class Console {
 public:
  virtual ~Console() = default;
  // Writes UTF-8 text; it is on the screen (or in the pipe) when this returns.
  virtual void write(std::string_view text) = 0;
  // The next answer: the bytes up to the next "\n" (not included) or up to the end of input.
  // nullopt once input has ended (or failed) and nothing more was read.
  virtual std::optional<std::string> readLine() = 0;
  // True when standard output is an interactive terminal (a live progress line may be drawn).
  virtual bool interactive() const = 0;
  // True when standard input is the terminal: answers are typed, not piped or read from a file.
  virtual bool inputInteractive() const = 0;
  // True when the console window is this process's alone (started from the desktop, or the
  // elevated relaunch): it closes the moment the process ends. False when a shell shares it
  // and outlives the program, and always outside Windows.
  virtual bool ownsWindow() const = 0;
  // The width of the terminal or console window in columns; 0 when output is not one, or the
  // system will not say.
  virtual int columns() const { return 0; }
  // True when lines already written can be drawn again in place (the cursor moved up and the
  // screen below it cleared): a terminal that takes ANSI sequences, a Windows console with
  // virtual terminal processing. A console that cannot still takes "\r".
  virtual bool redraws() const { return false; }
};

enum class Capture {
  Stdout,           // standard output into `output`; standard error is dropped
  StdoutAndStderr,  // both, interleaved as written, into `output`
  Apart,            // standard output into `output`, standard error into `errorOutput`
};

// What one run keeps of each stream at most; the rest is read and dropped, so that a child
// that writes without end is never blocked and memory stays flat.
inline constexpr size_t kMaxCapturedOutput = size_t{1} << 20;

// What a run is for, as its caller states it: the words the operator reads while it runs and
// the longest a batch lets it take before ending it. Empty `what`: not said (a batch then
// gives the run its shortest limit).
struct RunPurpose {
  std::string what;
  Duration limit = Duration::zero();
};

struct RunOptions {
  // Zero: no limit. Past it the child is killed and the result says timedOut.
  Duration timeout = Duration::zero();
  // While the child runs, `onBeat` is called on the calling thread every `beat` (zero or no
  // function: never), so that a wait the operator watches shows it is alive.
  Duration beat = Duration::zero();
  std::function<void()> onBeat = nullptr;
  // Asked at every beat (so `beat` must be set): true ends the child at once, as its limit
  // would, and the result says stopped. For a batch that gives a phone up or ends.
  std::function<bool()> stop = nullptr;
  RunPurpose purpose{};
};

struct ProcessResult {
  bool started = false;    // false: the program could not be started (see startError)
  std::string startError;  // the system's text for a start failure
  int exitCode = -1;       // valid when started; -1 also when the child could not be waited for
  std::string output;      // what was collected, raw bytes (at most kMaxCapturedOutput)
  std::string errorOutput; // Capture::Apart: standard error, raw bytes (same bound)
  bool timedOut = false;   // killed at RunOptions::timeout; exitCode is then -1
  bool stopped = false;    // killed because RunOptions::stop said so; exitCode is then -1
  bool truncated = false;  // a stream said more than kMaxCapturedOutput; the rest was dropped
};

// Child processes: an executable with an argument vector (never a shell), empty standard
// input, inherited environment and current directory, waited for without a time limit
// unless `options` gives one.
// Threads: any thread, several runs at once (a batch's phones each run their own).
// The child gets its three standard streams and no other descriptor or handle of ours. The
// run ends when the child has exited, with what it wrote by then: a grandchild that keeps
// the output open is not waited for.
class Processes {
 public:
  virtual ~Processes() = default;
  virtual ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                            Capture capture, const RunOptions& options) = 0;
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture) {
    return run(program, args, capture, RunOptions{});
  }
};

// Steady time for deadlines and waits: it never goes back, and a fake moves it by hand.
// Threads: any.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Returns once `d` has passed on this clock.
  virtual void sleep(Duration d) = 0;
  // The local date and time, for names a person reads (never for measuring). The default
  // reads the system's calendar clock in the local time zone.
  virtual std::tm localTime();
};

// Threads: any (it only reads).
class Environment {
 public:
  virtual ~Environment() = default;
  // nullopt when unset.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  // The user's home directory ($HOME; USERPROFILE on Windows); "" when none is known.
  virtual std::string homeDir() const = 0;
  // Windows' own folder as the system knows it (GetSystemWindowsDirectoryW), never from a
  // variable a user can set, so that the system's programs are started from there; "" outside
  // Windows or when the system will not say.
  virtual std::string systemWindowsDir() const { return ""; }
};

enum class PathState { Exists, Missing, Failed };

struct PathInfo {
  PathState state = PathState::Missing;
  bool isDir = false;
  bool isRegular = false;
  bool executable = false;  // POSIX: some execute bit set (regular files)
  bool isLink = false;      // statLink only: a symbolic link (Windows: any reparse point)
  std::string error;        // the system's text when state == Failed
};

// What createFile does with something already at its path. Neither mode follows a link
// there: a link in that place is an error.
enum class CreateMode {
  Truncate,   // create, or truncate an existing file (which keeps its own permission)
  Exclusive,  // create a new file only; anything already there is an error
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;  // closes; a failure to close is not reported
  virtual Status write(std::string_view data) = 0;
};

// One thread at a time.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;  // closes
  // Reads up to `cap` bytes into `buf`; `got` == 0 at the end of the file.
  virtual Status read(char* buf, size_t cap, size_t& got) = 0;
  // Reads up to `cap` bytes at `offset`; `got` == 0 at or past the end. It may move the
  // position that read() goes on from (Windows does): use one or the other on a file.
  virtual Status readAt(uint64_t offset, char* buf, size_t cap, size_t& got) = 0;
  // The file's size in bytes now.
  virtual Status size(uint64_t& out) = 0;
};

// An exclusive OS lock on a file, held until this object is destroyed or the process ends,
// however it ends. Children never inherit it.
class FileLock {
 public:
  virtual ~FileLock() = default;  // releases the lock; the file stays
};

struct LockAttempt {
  std::unique_ptr<FileLock> lock;  // set when this process now holds the lock
  bool busy = false;               // another process holds it
  std::string holder;              // busy: what the holder wrote into the file (raw, may be "")
  // Something other than a regular file stands at the path (a directory, a device, a link;
  // on Windows any reparse point): nothing was locked, and nothing is written there.
  bool notRegular = false;
  Status error;                    // none of these: the file could not be opened or locked
};

// Paths are UTF-8 text; errors keep the system's wording. An error about one path reads
// "<op> <path>: <the system's words>" (op: stat, mkdir, open, read, write, remove, lock), so
// that a caller showing the path otherwise (a staging folder) can name it its own way.
// Threads: any; each file object it hands out is used by one thread at a time.
class Fs {
 public:
  virtual ~Fs() = default;
  // Follows links.
  virtual PathInfo stat(const std::string& path) = 0;
  // Like stat, but a link at `path` is described itself, with isLink set (a junction or any
  // other reparse point on Windows).
  virtual PathInfo statLink(const std::string& path) = 0;
  // Creates `path` and every missing parent (0755); an existing directory is success.
  virtual Status createDirectories(const std::string& path) = 0;
  // Renames, replacing an existing file at `to`.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Removes the file at `path`; a link (on Windows any reparse point) there is removed
  // itself, never what it points to.
  virtual Status removeFile(const std::string& path) = 0;
  // Removes `path` and, for a directory, everything under it, read-only files included.
  // Links (on Windows any reparse point: junctions too) are removed themselves, never
  // followed. A missing path is success.
  virtual Status removeTree(const std::string& path) = 0;
  // Creates a file as `mode` says. `readWrite` opens for reading and writing, else
  // write-only. `perm` applies to a newly created file (on Windows: no owner-write bit →
  // read-only). On Windows no other writer may open it while it is open.
  virtual Status createFile(const std::string& path, unsigned perm, bool readWrite, CreateMode mode,
                            std::unique_ptr<WritableFile>& out) = 0;
  // Opens the file at `path` for writing and closes it again, changing nothing and not
  // following a link: the error that opening it for writing gives (read-only, a directory,
  // in use). Nothing stands there: success.
  virtual Status checkWritable(const std::string& path) = 0;
  // Opens the file at `path` (following links) for reading; `out` is set on success only.
  // On Windows others may read the file while the handle is open, but neither write, delete
  // nor rename it: what was read stays what is there until the handle is closed.
  virtual Status openRead(const std::string& path, std::unique_ptr<ReadableFile>& out) = 0;
  // True when both paths name the same existing file, whatever their spelling (links, case,
  // short names); false when either cannot be looked at.
  virtual bool sameFile(const std::string& a, const std::string& b) = 0;
  // Takes the exclusive lock on the file at `path` (created when missing) without waiting,
  // never through a link. Once it is held, the file's content becomes this process's id in
  // decimal and a line feed; when another process holds it, that process's content is read
  // back instead. A regular file that cannot be opened for writing (read-only, another
  // user's) is locked through a read-only handle and keeps its content.
  virtual LockAttempt lockFile(const std::string& path) = 0;
};

// A body handler's answer to one block.
struct BodyResult {
  // Stops the transfer; Http::get hands it back.
  Status error;
  // Stops the transfer as a success: the handler has all it wants, the rest is never read.
  bool done = false;
};

// What a GET request hands back, block by block.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // The final response's status code, after the redirects that were followed. Return false
  // to stop without reading the body.
  virtual bool onResponse(int status) = 0;
  // One block of the body (transfer compression already undone); `{}` asks for the next one.
  virtual BodyResult onBody(std::string_view block) = 0;
  // Transfer progress of the final response, in bytes as they come off the wire (before gzip
  // is undone); `total` is -1 when the size is not announced. May be called often.
  virtual void onProgress(int64_t received, int64_t total) {
    (void)received;
    (void)total;
  }
};

struct HttpOutcome {
  // Empty when the body was read to its end (or the handler declined it, or was done).
  Status error;
  // True once onResponse was called: an error then arose while reading the body.
  bool responded = false;
};

// The HTTPS client shared by the whole process: certificates verified, proxies from the
// environment, https-only redirects (at most nine), gzip undone, no headers of our own.
// `deadline` bounds every part of the exchange.
// Threads: any, one request per call; a batch's phone workers are given none (they need none).
class Http {
 public:
  virtual ~Http() = default;
  virtual HttpOutcome get(const std::string& url, TimePoint deadline, HttpHandler& handler) = 0;
};

// Administrator rights and the end of the process.
// Threads: the main thread; a batch's phone workers are given none.
class Elevation {
 public:
  virtual ~Elevation() = default;
  // True when this process runs with administrator rights; always true outside Windows,
  // where nothing needs them.
  virtual bool isAdmin() = 0;
  // True when the system accepted the request to start this program again elevated, with
  // `args` as its command-line arguments.
  virtual bool relaunchElevated(const std::vector<std::string>& args) = 0;
  // Ends the process at once with `status` (a fake may throw instead).
  [[noreturn]] virtual void exitProcess(int status) = 0;
};

// A program that holds a local TCP port.
struct PortHolder {
  int64_t pid = 0;
  std::string name;  // its executable's file name; "" when the system would not say
  std::string path;  // its executable's full path; "" when the system would not say
};

// Who listens where on this machine.
// Threads: any.
class Ports {
 public:
  virtual ~Ports() = default;
  // The program listening on local TCP `port` (IPv4 or IPv6, any address); nullopt when
  // nothing listens there or the system will not tell whose the socket is.
  virtual std::optional<PortHolder> listenerOf(uint16_t port) = 0;
};

struct System {
  Console& console;
  Processes& processes;
  Http& http;
  Fs& fs;
  Clock& clock;
  Environment& env;
  Elevation& elevation;
  Ports& ports;
  // The platform whose rules apply; a test may pick the other one.
  Platform platform = kHostPlatform;
};

}  // namespace talvorn
