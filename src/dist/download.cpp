#include "dist/download.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/sha256.h"
#include "core/text.h"

namespace talvorn {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
// Bytes gathered before they go to the disk and the digest together. Two such buffers are
// all the memory a download holds, whatever the file's size. Much smaller buffers cost more
// in waking the writer than the second thread saves (64 KiB measured no faster than inline).
constexpr size_t kStageSize = 512 * 1024;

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
    console_.write("\r" + std::string(drawn_, ' ') + "\r");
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

// Writes the body to the file and feeds it to the digest, block after block in order, each
// block written first and then hashed. Once a body outgrows one buffer, a second thread does
// the writing and hashing while this one goes on receiving: hashing inline would add its
// full cost to the transfer time. Small bodies never start the thread.
class FileAndDigest {
 public:
  FileAndDigest(WritableFile& file, Sha256& sha) : file_(file), sha_(sha) {
    filling_.reserve(kStageSize);
  }
  ~FileAndDigest() { stop(); }
  FileAndDigest(const FileAndDigest&) = delete;
  FileAndDigest& operator=(const FileAndDigest&) = delete;

  // Takes a copy of `block`. An error is that of an earlier write; nothing more is written then.
  Status add(std::string_view block) {
    while (!block.empty()) {
      size_t n = std::min(block.size(), kStageSize - filling_.size());
      filling_.append(block.substr(0, n));
      block.remove_prefix(n);
      if (filling_.size() == kStageSize) handOver();
    }
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }

  // Writes what is left and waits for the writer; the first write error, if any.
  Status finish() {
    if (!filling_.empty()) {
      if (worker_.joinable()) {
        handOver();
      } else {
        error_ = consume(filling_);
        filling_.clear();
      }
    }
    stop();
    return error_;
  }

 private:
  Status consume(std::string_view data) {
    if (Status err = file_.write(data)) return err;
    sha_.update(data);
    return std::nullopt;
  }

  // Waits until the writer is free, then gives it the full buffer.
  void handOver() {
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return !pending_; });
    std::swap(filling_, writing_);
    pending_ = true;
    ready_.notify_all();
    lock.unlock();
    filling_.clear();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return pending_ || stopping_; });
      if (!pending_) return;
      bool failed = error_.has_value();
      lock.unlock();
      Status err = failed ? std::nullopt : consume(writing_);
      lock.lock();
      if (err) error_ = std::move(err);
      pending_ = false;
      ready_.notify_all();
    }
  }

  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    worker_.join();
  }

  WritableFile& file_;
  Sha256& sha_;
  std::string filling_;  // this thread's buffer
  std::string writing_;  // the writer's buffer while pending_
  std::mutex mu_;
  std::condition_variable ready_;
  bool pending_ = false;   // writing_ holds data the writer has not finished
  bool stopping_ = false;  // no more buffers come; the writer ends once idle
  Status error_;           // the first failed write
  std::thread worker_;
};

// Streams a 200 response into the temporary file and the digest at the same time.
class ToFile : public HttpHandler {
 public:
  ToFile(Context& ctx, std::string tmp) : ctx_(ctx), tmp_(std::move(tmp)) {
    if (ctx.sys.console.interactive()) progress_.emplace(ctx.sys.console, ctx.sys.clock);
  }
  ~ToFile() override { finish(); }

  bool onResponse(int status) override {
    status_ = status;
    if (status != 200) return false;
    openError_ = ctx_.sys.fs.createFile(tmp_, 0666, /*readWrite=*/true, file_);
    if (openError_) return false;
    sink_.emplace(*file_, sha_);
    return true;
  }
  Status onBody(std::string_view block) override { return sink_->add(block); }
  void onProgress(int64_t received, int64_t total) override {
    if (progress_) progress_->update(received, total);
  }

  // Writes out what is still buffered, closes the file and takes the live line off the
  // screen. The first write error, if any.
  Status finish() {
    Status err;
    if (sink_) err = sink_->finish();
    sink_.reset();
    file_.reset();
    if (progress_) progress_->erase();
    return err;
  }

  int status_ = 0;
  Status openError_;
  Sha256 sha_;

 private:
  Context& ctx_;
  std::string tmp_;
  std::unique_ptr<WritableFile> file_;
  std::optional<FileAndDigest> sink_;
  std::optional<ProgressLine> progress_;
};

}  // namespace

Status downloadWithVerify(Context& ctx, TimePoint deadline, const std::string& url,
                          const std::string& wantSha, const std::string& dst) {
  ctx.sys.console.write("    下载 " + url + "\n");
  Fs& fs = ctx.sys.fs;
  const std::string tmp = dst + ".tmp";
  ToFile sink(ctx, tmp);
  HttpOutcome got = ctx.sys.http.get(url, deadline, sink);
  Status writeError = sink.finish();
  if (!got.responded) return got.error.value_or(Error("GET " + url + ": no response"));
  if (sink.status_ != 200) return Error("HTTP " + std::to_string(sink.status_));
  if (sink.openError_) return sink.openError_;
  // A write that failed after the last block arrived surfaces only here.
  if (Status err = got.error ? got.error : writeError) {
    fs.removeFile(tmp);  // a partial file is of no use; a failure to delete changes nothing
    return err;
  }
  // Upper-case hex in the manifest is fine; anything else must match exactly.
  if (wantSha.empty() || asciiLower(wantSha) != sink.sha_.hexDigest()) {
    fs.removeFile(tmp);
    return Error("SHA256 校验失败（可能被篡改或下载不完整）");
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
