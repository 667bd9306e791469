#include "distribution/download.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/sha256.h"
#include "core/text.h"

namespace talvorn {

namespace {

constexpr char kDigestMismatch[] = "SHA256 校验失败（可能被篡改或下载不完整）";

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

// "1.5 MiB" and the like; the progress line is plain ASCII so that its length is its width.
std::string humanBytes(double n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (n >= 1024 && u < 4) {
    n /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, kUnits[u]);
  return buf;
}

// The live line drawn while a download runs on an interactive terminal, erased at the end.
class ProgressLine {
 public:
  ProgressLine(Console& console, Clock& clock) : console_(console), clock_(clock) {}

  void update(int64_t received, int64_t total) {
    TimePoint now = clock_.now();
    if (!started_) {
      started_ = true;
      start_ = now;
      last_ = now - kRedrawEvery;
    }
    if (now - last_ < kRedrawEvery) return;
    last_ = now;
    std::string line = "    " + humanBytes(static_cast<double>(received));
    if (total > 0) {
      line += " / " + humanBytes(static_cast<double>(total));
      line += "  " + std::to_string(received * 100 / total) + "%";
    }
    double secs = std::chrono::duration<double>(now - start_).count();
    if (secs > 0) line += "  " + humanBytes(static_cast<double>(received) / secs) + "/s";
    size_t width = line.size();
    if (line.size() < drawn_) line.append(drawn_ - line.size(), ' ');
    console_.write("\r" + line);
    drawn_ = std::max(drawn_, width);
  }

  void erase() {
    if (drawn_ == 0) return;
#ifndef __clang__  // GCC 12 at -O3 sees an overlap here that cannot happen
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    console_.write("\r" + std::string(drawn_, ' ') + "\r");
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
    drawn_ = 0;
  }

 private:
  Console& console_;
  Clock& clock_;
  bool started_ = false;
  TimePoint start_;
  TimePoint last_;
  size_t drawn_ = 0;  // columns on the screen that the line covers
};

// Bytes the digest takes at a time from the receiving thread, and how many such buffers may
// wait for it: 1 MiB in all, whatever the file's size.
constexpr size_t kHashChunk = 256 * 1024;
constexpr size_t kHashQueue = 4;

// The digest of the body, computed on a worker thread while the transfer goes on: hashing
// inline delays each read of the socket by the time the block takes to hash. The worker
// touches nothing but these buffers and the digest, starts with the first full buffer (a
// small body is hashed inline at the end) and is joined before the download returns. What
// is left to hash after the last byte is at most one buffer.
class BackgroundDigest {
 public:
  BackgroundDigest() = default;
  ~BackgroundDigest() { stop(); }
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Copies `block` in; waits only when the worker is a whole queue behind.
  void add(std::string_view block) {
    while (!block.empty()) {
      std::string& buf = bufs_[filling_];
      size_t n = std::min(block.size(), kHashChunk - buf.size());
      buf.append(block.substr(0, n));
      block.remove_prefix(n);
      if (buf.size() == kHashChunk) handOver();
    }
  }

  // Hashes what is left, ends the worker and returns the digest.
  std::string hexDigest() {
    stop();
    sha_.update(bufs_[filling_]);
    bufs_[filling_].clear();
    return sha_.hexDigest();
  }

 private:
  void handOver() {
    if (!worker_.joinable() && !inline_) {
      for (std::string& b : bufs_) b.reserve(kHashChunk);
      try {
        worker_ = std::thread([this, first = filling_] { run(first); });
      } catch (const std::system_error&) {
        inline_ = true;  // no thread to be had: hashed here, as it comes
      }
    }
    if (inline_) {
      sha_.update(bufs_[filling_]);
      bufs_[filling_].clear();
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return queued_ < kHashQueue - 1; });
    ++queued_;
    lock.unlock();
    changed_.notify_all();
    filling_ = (filling_ + 1) % kHashQueue;
  }

  // `next`: the first buffer handed over; the rest follow in turn.
  void run(size_t next) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return queued_ > 0 || stopping_; });
      if (queued_ == 0) return;
      lock.unlock();
      sha_.update(bufs_[next]);
      bufs_[next].clear();
      next = (next + 1) % kHashQueue;
      lock.lock();
      --queued_;
      changed_.notify_all();
    }
  }

  // Lets the worker finish what it was handed, then joins it.
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  Sha256 sha_;
  std::array<std::string, kHashQueue> bufs_;
  size_t filling_ = 0;  // the receiving thread's buffer; the queued ones precede it
  std::mutex mu_;
  std::condition_variable changed_;
  size_t queued_ = 0;      // full buffers the worker has not finished
  bool stopping_ = false;  // nothing more is handed over
  bool inline_ = false;    // the worker could not be started
  std::thread worker_;
};

// Streams a 200 response into the temporary file and the digest at the same time.
class ToFile : public HttpHandler {
 public:
  ToFile(Context& ctx, std::string tmp, int64_t limit)
      : ctx_(ctx), tmp_(std::move(tmp)), limit_(limit) {
    if (ctx.sys.console.interactive()) progress_.emplace(ctx.sys.console, ctx.sys.clock);
  }
  ~ToFile() override { finish(); }

  bool onResponse(int status) override {
    status_ = status;
    if (status != 200) return false;
    // A leftover from an earlier run goes first; the new file is created exclusively, so a
    // link planted under that name is never written through.
    (void)ctx_.sys.fs.removeFile(tmp_);
    openError_ = ctx_.sys.fs.createFile(tmp_, 0666, /*readWrite=*/true, CreateMode::Exclusive, file_);
    return !openError_;
  }
  BodyResult onBody(std::string_view block) override {
    // Checked before writing: a body without end must not fill the disk first.
    written_ += static_cast<int64_t>(block.size());
    if (limit_ > 0 && written_ > limit_) {
      overrun_ = true;
      return {Error("overrun")};
    }
    if (Status err = file_->write(block)) return {std::move(err)};
    sha_.add(block);
    return {};
  }
  void onProgress(int64_t received, int64_t total) override {
    if (progress_) progress_->update(received, total);
  }

  // Closes the file and takes the live line off the screen.
  void finish() {
    file_.reset();
    if (progress_) progress_->erase();
  }

  // True when the body went past the limit and the transfer was stopped there.
  bool overrun() const { return overrun_; }
  // The final response's status; 0 before one came.
  int status() const { return status_; }
  // Why the temporary file could not be created for a 200 response.
  const Status& openError() const { return openError_; }
  // The digest of the body so far, as 64 lower-case hex characters.
  std::string hexDigest() { return sha_.hexDigest(); }

 private:
  int status_ = 0;
  Status openError_;
  BackgroundDigest sha_;
  Context& ctx_;
  std::string tmp_;
  int64_t limit_;
  int64_t written_ = 0;
  bool overrun_ = false;
  std::unique_ptr<WritableFile> file_;
  std::optional<ProgressLine> progress_;
};

}  // namespace

int64_t downloadLimit(int64_t size) {
  constexpr int64_t kSlack = int64_t{1} << 20;
  if (size <= 0) return 0;
  if (size > (INT64_MAX - kSlack) / 2) return INT64_MAX;
  return 2 * size + kSlack;
}

Status downloadWithVerify(Context& ctx, TimePoint deadline, const std::string& url,
                          const std::string& wantSha, const std::string& dst, int64_t size) {
  ctx.sys.console.write("    下载 " + printable(url) + "\n");
  Fs& fs = ctx.sys.fs;
  const std::string tmp = dst + ".tmp";
  ToFile sink(ctx, tmp, downloadLimit(size));
  HttpOutcome got = ctx.sys.http.get(url, deadline, sink);
  sink.finish();
  if (!got.responded) return got.error.value_or(Error("GET " + clipQuote(url) + ": no response"));
  if (sink.status() != 200) return Error("HTTP " + std::to_string(sink.status()));
  if (sink.openError()) return sink.openError();
  if (sink.overrun()) {
    fs.removeFile(tmp);
    return Error("下载内容超出清单所列大小（清单 " + std::to_string(size) + " 字节，已收到超过 " +
                 std::to_string(downloadLimit(size)) + " 字节），已停止：" + kDigestMismatch);
  }
  if (got.error) {
    fs.removeFile(tmp);  // a partial file is of no use; a failure to delete changes nothing
    return got.error;
  }
  // Upper-case hex in the manifest is fine; anything else must match exactly.
  if (wantSha.empty() || asciiLower(wantSha) != sink.hexDigest()) {
    fs.removeFile(tmp);
    return Error(kDigestMismatch);
  }
  return fs.rename(tmp, dst);
}

std::optional<std::string> fileSha256(Fs& fs, const std::string& path) {
  std::unique_ptr<ReadableFile> file;
  if (fs.openRead(path, file)) return std::nullopt;
  Sha256 sha;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    size_t got = 0;
    if (file->read(buf.data(), buf.size(), got)) return std::nullopt;
    if (got == 0) break;
    sha.update(std::string_view(buf.data(), got));
  }
  return sha.hexDigest();
}

}  // namespace talvorn
