/*
 * Feeds SHA-256 from a ring of buffers: the caller's thread fills one while a worker hashes the
 * full ones in order. The mutex guards only the counter and the stop flag; buffer contents are
 * touched unlocked, since the count decides which thread owns each buffer. The digest may be
 * finished only after the worker is joined.
 */
#include "distribution/background_digest.h"

#include <algorithm>
#include <system_error>

namespace talvorn {

void BackgroundDigest::add(std::string_view block) {
  while (!block.empty()) {
    std::string& buf = bufs_[filling_];
    size_t n = std::min(block.size(), kHashChunk - buf.size());
    buf.append(block.substr(0, n));
    block.remove_prefix(n);
    if (buf.size() == kHashChunk) handOver();
  }
}

std::string BackgroundDigest::hexDigest() {
  stop();
  sha_.update(bufs_[filling_]);
  bufs_[filling_].clear();
  return sha_.hexDigest();
}

void BackgroundDigest::handOver() {
  if (!worker_.joinable() && !inline_) {
    for (std::string& b : bufs_) b.reserve(kHashChunk);
    try {
      // `first` is copied because filling_ moves on while the thread starts.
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
  // Leaves one of the 4 buffers free: handing over buffer 3 waits until 0 is hashed and cleared,
  // then filling_ wraps to 0.
  changed_.wait(lock, [this] { return queued_ < kHashQueue - 1; });
  ++queued_;
  lock.unlock();
  changed_.notify_all();
  filling_ = (filling_ + 1) % kHashQueue;
}

void BackgroundDigest::run(size_t next) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return queued_ > 0 || stopping_; });
    // Tests the count, not stopping_, so buffers still queued at stop are hashed first.
    if (queued_ == 0) return;
    lock.unlock();
    sha_.update(bufs_[next]);
    bufs_[next].clear();
    next = (next + 1) % kHashQueue;
    lock.lock();
    // Lowered only after the clear, as this gives the buffer back to the feeder.
    --queued_;
    changed_.notify_all();
  }
}

void BackgroundDigest::stop() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

}  // namespace talvorn
