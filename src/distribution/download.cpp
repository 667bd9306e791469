#include "distribution/download.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/live_line.h"
#include "core/text.h"
#include "distribution/background_digest.h"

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
  ProgressLine(Console& console, Clock& clock) : line_(console), clock_(clock) {}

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
    line_.draw(line);
  }

  void erase() { line_.erase(); }

 private:
  LiveLine line_;
  Clock& clock_;
  bool started_ = false;
  TimePoint start_;
  TimePoint last_;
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

}  // namespace talvorn
