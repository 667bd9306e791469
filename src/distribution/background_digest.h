#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/sha256.h"

namespace talvorn {

// Bytes the digest takes at a time from the feeding thread, and how many such buffers may
// wait for it: 1 MiB in all, whatever the file's size.
constexpr size_t kHashChunk = 256 * 1024;
constexpr size_t kHashQueue = 4;

// A SHA-256 computed on a worker thread while the feeding thread goes on (receiving a
// download, or digesting the same bytes another way): hashing inline delays the feeder by
// the time each block takes to hash. The worker touches nothing but these buffers and the
// digest, starts with the first full buffer (a small input is hashed inline at the end) and
// is joined before hexDigest returns or the object is destroyed. What is left to hash after
// the last byte is at most one buffer. One feeding thread.
class BackgroundDigest {
 public:
  BackgroundDigest() = default;
  ~BackgroundDigest() { stop(); }
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Copies `block` in; waits only when the worker is a whole queue behind.
  void add(std::string_view block);
  // Hashes what is left, ends the worker and returns the digest (64 lower-case hex).
  std::string hexDigest();

 private:
  void handOver();
  // `next`: the first buffer handed over; the rest follow in turn.
  void run(size_t next);
  // Lets the worker finish what it was handed, then joins it.
  void stop();

  Sha256 sha_;
  std::array<std::string, kHashQueue> bufs_;
  size_t filling_ = 0;  // the feeding thread's buffer; the queued ones precede it
  std::mutex mu_;
  std::condition_variable changed_;
  size_t queued_ = 0;      // full buffers the worker has not finished
  bool stopping_ = false;  // nothing more is handed over
  bool inline_ = false;    // the worker could not be started
  std::thread worker_;
};

}  // namespace talvorn
