// Downloads into a temp dir with the real Fs and the scripted HTTPS client.
#include <gtest/gtest.h>

#include <functional>

#include "core/sha256.h"
#include "core/text.h"
#include "distribution/apk_signature.h"
#include "distribution/download.h"
#include "fakes.h"
#include "routes.h"

namespace talvorn {
namespace {

using testing::FakeConsole;
using testing::FullDisk;
using testing::answer;
using testing::brokenAfter;
using testing::exists;
using testing::readAll;
using testing::unreachable;
using testing::TempDir;
using testing::writeFile;
using testing::World;

const char kUrl[] = "https://dl.example/assets/talvorn.apk";
// The SHA-256 of zero bytes. Tests also use it as a well-formed digest that cannot match the body
// "abc".
const char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Compared as a whole string, so a failed digest can be told apart from other failures such as a
// rename error.
const char kShaFailed[] = "SHA256 校验失败（可能被篡改或下载不完整）";

// Each test gets a fresh World and an empty directory. The members initialise in order: dst needs
// dir and tmp needs dst, so the declarations must not be reordered. tmp spells out the name the
// download is expected to use beside its target.
struct DownloadTest : ::testing::Test {
  World w;
  TempDir dir;
  std::string dst = dir / "talvorn.apk";
  std::string tmp = dst + ".tmp";

  // An empty Status means success, hence ASSERT_FALSE on the good path. dst is read at call time,
  // so a test may reassign it first; tmp keeps its old value then.
  Status download(const std::string& wantSha, const std::string& url = kUrl) {
    return downloadWithVerify(w.ctx, w.clock.now() + std::chrono::seconds(600), url, wantSha, dst);
  }
};

// A file's SHA-256 as the program takes it (inspectApk reads any file, an APK or not); nullopt
// when it cannot be opened or read.
std::optional<std::string> fileSha256(Fs& fs, const std::string& path) {
  ApkFacts facts;
  if (inspectApk(fs, path, facts)) return std::nullopt;
  return facts.sha256;
}

TEST(FileSha256, DigestText) {
  World w;
  TempDir dir;
  writeFile(dir / "empty", "");
  writeFile(dir / "abc", "abc");
  std::string big(1 << 20, 'x');  // several read blocks
  writeFile(dir / "big", big);
  EXPECT_EQ(fileSha256(*w.fs, dir / "empty"), kEmptySha);
  EXPECT_EQ(fileSha256(*w.fs, dir / "abc"), kAbcSha);
  EXPECT_EQ(fileSha256(*w.fs, dir / "big"),
            "8f990ba0b577b51cf009ea049368c16bbda1b21e1b93be07a824758bb253c39b");
  EXPECT_EQ(fileSha256(*w.fs, dir / "missing"), std::nullopt);
  EXPECT_EQ(fileSha256(*w.fs, dir.path()), std::nullopt);  // a directory cannot be read
}

TEST_F(DownloadTest, VerifiedFileReplacesTheOldOne) {
  writeFile(dst, "old");
  w.http.routes[kUrl] = answer(200, "abc");
  ASSERT_FALSE(download(asciiLower(kAbcSha)));
  EXPECT_EQ(readAll(dst), "abc");
  EXPECT_FALSE(exists(tmp));
  EXPECT_EQ(w.console.out, std::string("    下载 ") + kUrl + "\n");
  EXPECT_EQ(fileSha256(*w.fs, dst), kAbcSha);
}

// Hex letters match in either case, but nothing is trimmed or stripped: a space, a newline, a
// "sha256:" prefix or a 63-character digest fails, and an empty digest does not switch the check
// off.
TEST_F(DownloadTest, VerificationRule) {
  std::string upper = kAbcSha;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, bool> cases[] = {
      {kAbcSha, true},
      {upper, true},
      {std::string(" ") + kAbcSha, false},
      {std::string(kAbcSha) + " ", false},
      {std::string(kAbcSha) + "\n", false},
      {std::string("sha256:") + kAbcSha, false},
      {std::string(kAbcSha).substr(0, 63), false},
      {"", false},
      {kEmptySha, false},
  };
  for (const auto& [want, ok] : cases) {
    // Reset in each round, because an accepted case leaves "abc" behind and would hide a wrong
    // replacement in the next one.
    writeFile(dst, "old");
    w.http.routes[kUrl] = answer(200, "abc");
    Status err = download(want);
    EXPECT_EQ(!err, ok) << "'" << want << "'";
    EXPECT_EQ(readAll(dst), ok ? "abc" : "old") << want;
    EXPECT_FALSE(exists(tmp)) << want;
    if (err) {
      EXPECT_EQ(err->message(), kShaFailed);
    }
  }
}

// With an empty body FakeHttp never calls onBody, so the file has to be created and hashed without
// a single block arriving.
TEST_F(DownloadTest, EmptyBodyPassesOnlyWithTheEmptyDigest) {
  w.http.routes[kUrl] = answer(200, "");
  ASSERT_TRUE(download(kAbcSha));
  EXPECT_FALSE(exists(dst));
  ASSERT_FALSE(download(kEmptySha));
  EXPECT_TRUE(exists(dst));
  EXPECT_EQ(readAll(dst), "");
}

TEST_F(DownloadTest, StatusOtherThan200TouchesNoFile) {
  writeFile(dst, "old");
  writeFile(tmp, "stale");
  w.http.routes[kUrl] = answer(404, "not found");
  Status err = download(kAbcSha);
  ASSERT_TRUE(err);
  // FakeHttp reports no error of its own for a status, so this text has to come from the download
  // code.
  EXPECT_EQ(err->message(), "HTTP 404");
  EXPECT_EQ(readAll(dst), "old");
  // The stale file survives, which shows that the temporary file is not opened or removed before
  // the status is accepted.
  EXPECT_EQ(readAll(tmp), "stale");
}

TEST_F(DownloadTest, NoResponseReturnsTheClientErrorAfterTheProgressLine) {
  w.http.routes[kUrl] = unreachable(Error("x509: certificate signed by unknown authority"));
  Status err = download(kAbcSha);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "x509: certificate signed by unknown authority");
  EXPECT_EQ(w.console.out, std::string("    下载 ") + kUrl + "\n");
  EXPECT_FALSE(exists(tmp));
}

TEST_F(DownloadTest, BrokenBodyDeletesTheTemporaryFile) {
  writeFile(dst, "old");
  w.http.routes[kUrl] = brokenAfter("ab", Error("unexpected EOF"));
  Status err = download(kAbcSha);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "unexpected EOF");
  EXPECT_EQ(readAll(dst), "old");
  EXPECT_FALSE(exists(tmp));
}

TEST_F(DownloadTest, LeftoverTemporaryFileIsReplacedAndALinkNeverWrittenThrough) {
  const std::string victim = dir / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"stale file", [&] { writeFile(tmp, std::string(10000, 'z')); }},
      {"link to another file", [&] { std::filesystem::create_symlink(victim, tmp); }},
      {"dangling link", [&] { std::filesystem::create_symlink(dir / "nowhere", tmp); }},
  };
  for (const Case& c : cases) {
    for (bool digestMatches : {true, false}) {
      // remove does not fail when dst is absent. Without it, a file from the matching round would
      // make the exists check of the mismatching round fail.
      std::filesystem::remove(dst);
      writeFile(victim, "precious");
      // create_symlink throws if tmp already exists, so each round relies on the previous download
      // having cleared that name.
      c.plant();
      w.http.routes[kUrl] = answer(200, "abc");
      Status err = download(digestMatches ? kAbcSha : kEmptySha);
      EXPECT_EQ(!err, digestMatches) << c.name;
      EXPECT_EQ(readAll(victim), "precious") << c.name;
      EXPECT_FALSE(exists(dir / "nowhere")) << c.name;
      // exists follows links and is false for a dangling one, so a link left behind needs its own
      // check.
      EXPECT_FALSE(std::filesystem::is_symlink(tmp)) << c.name;
      EXPECT_FALSE(exists(tmp)) << c.name;
      EXPECT_EQ(exists(dst), digestMatches) << c.name;
    }
  }
}

// Unlike a digest mismatch, a failed rename leaves the complete, verified bytes in tmp.
TEST_F(DownloadTest, FailedRenameKeepsTheVerifiedTemporaryFile) {
  std::filesystem::create_directories(dst + "/inside");  // a non-empty directory in the way
  w.http.routes[kUrl] = answer(200, "abc");
  Status err = download(kAbcSha);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message(), kShaFailed);
  EXPECT_EQ(readAll(tmp), "abc");
}

TEST_F(DownloadTest, TemporaryFileThatCannotBeCreated) {
  // The parent directory is absent and the download must not create it. The tmp member still names
  // a path beside the old dst, so it is not checked here.
  dst = dir / "missing-dir/talvorn.apk";
  w.http.routes[kUrl] = answer(200, "abc");
  Status err = download(kAbcSha);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("missing-dir"), std::string::npos) << err->message();
  EXPECT_FALSE(exists(dir / "missing-dir"));
}

TEST_F(DownloadTest, FailedWriteDeletesTheTemporaryFile) {
  // Room defaults to 0, so writing the three bytes of "abc" already fails.
  FullDisk full(*w.fs);
  // w.ctx is bound to the real Fs, so swapping one part takes a new Context over the same other
  // fakes.
  Context ctx{System{w.console, w.processes, w.http, full, w.clock, w.env, w.elevation, w.ports}, Session{}};
  w.http.routes[kUrl] = answer(200, "abc");
  Status err = downloadWithVerify(ctx, w.clock.now(), kUrl, kAbcSha, dst);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "write: no space left on device");
  EXPECT_FALSE(exists(tmp));
  EXPECT_FALSE(exists(dst));
}

// Bodies of several MiB: written and hashed away from the receiving thread, in order.
std::string pseudoRandom(size_t n) {
  std::string s(n, '\0');
  // The seed is fixed, so every run gets the same bytes, and nonzero, because these shifts and
  // xors would keep a zero state at zero forever.
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string digestOf(std::string_view data) {
  Sha256 sha;
  sha.update(data);
  return sha.hexDigest();
}

// A body past the manifest's size (with room for a stale size) stops the transfer before the
// disk holds more than the bound; within the bound, the digest alone decides.
TEST_F(DownloadTest, SizeBoundsWhatTheDownloadMayWrite) {
  constexpr int64_t kSize = 1000;
  const int64_t limit = downloadLimit(kSize);
  EXPECT_EQ(limit, 2 * kSize + (1 << 20));
  EXPECT_EQ(downloadLimit(0), 0);
  EXPECT_EQ(downloadLimit(-5), 0);
  EXPECT_EQ(downloadLimit(INT64_MAX), INT64_MAX);

  const std::string endless(static_cast<size_t>(limit) + (1 << 20), 'x');
  FullDisk disk(*w.fs, static_cast<size_t>(limit));  // a write past the bound fails there
  Context ctx{System{w.console, w.processes, w.http, disk, w.clock, w.env, w.elevation, w.ports}, Session{}};
  writeFile(dst, "old");
  w.http.routes[kUrl] = answer(200, endless);
  w.http.routes[kUrl].blockSize = 64 * 1024;
  Status err = downloadWithVerify(ctx, w.clock.now(), kUrl, digestOf(endless), dst, kSize);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "下载内容超出清单所列大小（清单 1000 字节，已收到超过 " +
                                std::to_string(limit) + " 字节），已停止：" + kShaFailed);
  EXPECT_EQ(readAll(dst), "old");
  EXPECT_FALSE(exists(tmp));

  // A stale size: the body is larger than announced but within the bound.
  const std::string grown(3 * kSize, 'y');
  w.http.routes[kUrl] = answer(200, grown);
  ASSERT_FALSE(downloadWithVerify(w.ctx, w.clock.now(), kUrl, digestOf(grown), dst, kSize));
  EXPECT_EQ(readAll(dst), grown);
}

TEST_F(DownloadTest, UrlLineIsPrintable) {
  w.http.routes["https://h/\x1b]0;pwn\x07" "a\tb.apk"] = answer(200, "abc");
  ASSERT_FALSE(download(kAbcSha, "https://h/\x1b]0;pwn\x07" "a\tb.apk"));
  EXPECT_EQ(w.console.out, "    下载 https://h/?]0;pwn?a\tb.apk\n");
}

// Hands out a body in blocks until the handler refuses one, counting what it took.
class CountingHttp : public Http {
 public:
  // block must be above zero, or the loop in get would never advance.
  CountingHttp(std::string body, size_t block) : body_(std::move(body)), block_(block) {}
  HttpOutcome get(const std::string&, TimePoint, HttpHandler& h) override {
    if (!h.onResponse(200)) return {std::nullopt, true};
    for (size_t i = 0; i < body_.size(); i += block_) {
      std::string_view b = std::string_view(body_).substr(i, block_);
      // Counted before the handler sees the block, so a refused block is included in the total.
      delivered += b.size();
      BodyResult got = h.onBody(b);
      if (got.error || got.done) return {got.error, true};
    }
    return {std::nullopt, true};
  }
  size_t delivered = 0;

 private:
  std::string body_;
  size_t block_;
};

TEST_F(DownloadTest, LargeBodyArrivesWholeAndInOrder) {
  // Odd sizes, so that blocks straddle the internal buffers and the last one is partial.
  const std::string body = pseudoRandom((3 << 20) + 12345);
  // The body has 3,158,073 bytes. Blocks of 65521 leave a last one of 13,065 bytes, blocks of 4099
  // leave 1,843, and blocks of 1 MiB leave 12,345.
  for (size_t block : {size_t{65521}, size_t{4099}, size_t{1} << 20}) {
    CountingHttp http(body, block);
    Context ctx{System{w.console, w.processes, http, *w.fs, w.clock, w.env, w.elevation, w.ports}, Session{}};
    ASSERT_FALSE(downloadWithVerify(ctx, w.clock.now(), kUrl, digestOf(body), dst)) << block;
    // A plain comparison keeps gtest from printing megabytes of binary data on failure.
    EXPECT_TRUE(readAll(dst) == body) << block;
    EXPECT_FALSE(exists(tmp));
  }
}

TEST_F(DownloadTest, LargeBodyThatDiffersFromTheDigestIsRejected) {
  // The digest is taken on a worker for all but the last partial buffer: a flaw is caught in
  // the worker's part, in the tail, and when a whole buffer is missing.
  const std::string good = pseudoRandom((3 << 20) + 12345);
  std::string early = good, late = good;
  // One flipped bit near the start, and below one in the very last byte; the length stays the same
  // in both.
  early[1000] ^= 1;
  late.back() ^= 1;
  // Drops the 256 KiB that follow the first MiB, leaving 2,895,929 bytes that are otherwise intact
  // and in order.
  std::string cut = good.substr(0, 1 << 20) + good.substr((1 << 20) + (256 << 10));
  for (const std::string* body : {&early, &late, &cut}) {
    writeFile(dst, "old");
    CountingHttp http(*body, 65521);
    Context ctx{System{w.console, w.processes, http, *w.fs, w.clock, w.env, w.elevation, w.ports}, Session{}};
    Status err = downloadWithVerify(ctx, w.clock.now(), kUrl, digestOf(good), dst);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), kShaFailed);
    EXPECT_FALSE(exists(tmp));
    EXPECT_EQ(readAll(dst), "old");
  }
}

TEST_F(DownloadTest, DiskFullMidwayStopsTheTransfer) {
  const std::string body = pseudoRandom(16 << 20);
  // Full at once, full after 2 MiB, and full only for the last bytes (seen after the body ended).
  for (size_t room : {size_t{0}, size_t{2} << 20, body.size() - 1}) {
    writeFile(dst, "old");
    // Writes use up the room for good, so each round needs a new FullDisk.
    FullDisk full(*w.fs, room);
    CountingHttp http(body, 65536);
    Context ctx{System{w.console, w.processes, http, full, w.clock, w.env, w.elevation, w.ports}, Session{}};
    Status err = downloadWithVerify(ctx, w.clock.now(), kUrl, digestOf(body), dst);
    ASSERT_TRUE(err) << room;
    EXPECT_EQ(err->message(), "write: no space left on device");
    EXPECT_FALSE(exists(tmp)) << room;
    EXPECT_EQ(readAll(dst), "old") << room;
    // Receiving stops within a few buffers of the failure instead of pulling the whole file.
    if (room < body.size() / 2) {
      // Of 16 MiB, less than 4 MiB may be taken when the disk is full at once, and less than 6 MiB
      // when it fills after 2 MiB. The third case is left out because its failure comes only with
      // the last bytes.
      EXPECT_LT(http.delivered, room + (4 << 20)) << room;
    }
  }
}

// The live progress line: only on a terminal, throttled, and gone when the transfer ends.
struct Terminal : FakeConsole {
  bool interactive() const override { return true; }
};

// Reports progress after each block and lets 50 ms pass per block.
class ProgressHttp : public Http {
 public:
  // The clock is held by reference and must be the one in the Context, or the download would see
  // no time pass between reports.
  ProgressHttp(testing::FakeClock& clock, std::string body) : clock_(clock), body_(std::move(body)) {}
  HttpOutcome get(const std::string&, TimePoint, HttpHandler& h) override {
    if (!h.onResponse(200)) return {std::nullopt, true};
    for (size_t i = 0; i < body_.size(); i += 100) {
      BodyResult got = h.onBody(std::string_view(body_).substr(i, 100));
      if (got.error || got.done) return {got.error, true};
      // Time moves before the report, so the first one comes at 50 ms and the fortieth at 2000 ms.
      clock_.advance(std::chrono::milliseconds(50));
      h.onProgress(static_cast<int64_t>(std::min(i + 100, body_.size())), total);
    }
    return {std::nullopt, true};
  }
  // Passed on as the expected size; with -1 the progress line must show no percentage.
  int64_t total = -1;

 private:
  testing::FakeClock& clock_;
  std::string body_;
};

TEST(DownloadProgress, DrawnOnATerminalAndErasedAtTheEnd) {
  for (int64_t total : {int64_t{-1}, int64_t{4000}}) {
    World w;
    TempDir dir;
    Terminal term;
    ProgressHttp http(w.clock, std::string(4000, 'a'));  // 40 blocks over 2 s
    http.total = total;
    Context ctx{System{term, w.processes, http, *w.fs, w.clock, w.env, w.elevation, w.ports}, Session{}};
    // The transfer itself completes and only the digest check fails, so the line has to be erased
    // on the error path too.
    ASSERT_TRUE(downloadWithVerify(ctx, w.clock.now(), "u", kEmptySha, dir / "f"));  // digest differs

    const std::string& out = term.out;
    ASSERT_EQ(out.rfind("    下载 u\n", 0), 0u);
    size_t redraws = 0;
    // This also matches the final erasing write if it holds four or more blanks, so that write can
    // count towards the upper bound.
    for (size_t p = out.find("\r    "); p != std::string::npos; p = out.find("\r    ", p + 1)) ++redraws;
    EXPECT_GE(redraws, 5u);
    EXPECT_LE(redraws, 11u);  // at most every 200 ms over 2 s, plus the first
    EXPECT_EQ(out.find('%') != std::string::npos, total > 0);
    EXPECT_NE(out.find("/s"), std::string::npos);
    // Erased: the last thing written blanks the line and returns to its start.
    size_t lastCr = out.rfind('\r', out.size() - 2);
    ASSERT_NE(lastCr, std::string::npos);
    EXPECT_EQ(out.back(), '\r');
    // The first character that is not a blank must be the closing carriage return, so no progress
    // text remains between the two.
    EXPECT_EQ(out.find_first_not_of(' ', lastCr + 1), out.size() - 1);
  }
}

// A terminal's current line as the operator sees it: "\r" returns to its start, text
// overwrites what stood there. `redrawn` holds the line as seen after each redraw.
struct Screen : FakeConsole {
  bool interactive() const override { return true; }
  void write(std::string_view text) override {
    FakeConsole::write(text);
    for (char c : text) {
      if (c == '\r') {
        col = 0;
      } else if (c == '\n') {
        line.clear();
        col = 0;
      } else {
        if (col < line.size())
          line[col] = c;
        else
          line += c;
        ++col;
      }
    }
    // A redraw, not the erasing blanks at the end.
    if (text.starts_with("\r    ") && text.find_first_not_of(" \r") != std::string_view::npos)
      redrawn.push_back({std::string(text.substr(1)), line});
  }
  std::string line;
  size_t col = 0;
  std::vector<std::pair<std::string, std::string>> redrawn;  // what was drawn, what shows
};

// Progress at set moments: (milliseconds since the start, bytes received).
class SteppedHttp : public Http {
 public:
  SteppedHttp(testing::FakeClock& clock, std::vector<std::pair<int, int64_t>> steps)
      : clock_(clock), steps_(std::move(steps)) {}
  HttpOutcome get(const std::string&, TimePoint, HttpHandler& h) override {
    if (!h.onResponse(200)) return {std::nullopt, true};
    const TimePoint start = clock_.now();
    int64_t sent = 0;
    for (const auto& [ms, received] : steps_) {
      (void)h.onBody(std::string(static_cast<size_t>(received - sent), 'a'));
      sent = received;
      clock_.advance(start + std::chrono::milliseconds(ms) - clock_.now());
      h.onProgress(received, -1);
    }
    return {std::nullopt, true};
  }

 private:
  testing::FakeClock& clock_;
  std::vector<std::pair<int, int64_t>> steps_;
};

// A line shorter than the one before it (the rate falls from "1.0 KiB/s" to "998 B/s") must
// not leave the longer one's tail on the screen.
TEST(DownloadProgress, AShorterLineLeavesNothingOfTheLongerOne) {
  World w;
  TempDir dir;
  Screen screen;
  SteppedHttp http(w.clock, {{0, 1}, {200, 205}, {400, 399}});
  Context ctx{System{screen, w.processes, http, *w.fs, w.clock, w.env, w.elevation, w.ports}, Session{}};
  ASSERT_TRUE(downloadWithVerify(ctx, w.clock.now(), "u", kEmptySha, dir / "f"));  // digest differs
  ASSERT_GE(screen.redrawn.size(), 3u);
  EXPECT_LT(trimSpace(screen.redrawn.back().first).size(), trimSpace(screen.redrawn[1].first).size());
  for (const auto& [drawn, shown] : screen.redrawn) EXPECT_EQ(trimSpace(shown), trimSpace(drawn));
}

TEST(DownloadProgress, NothingWhenOutputIsNotATerminal) {
  World w;
  TempDir dir;
  ProgressHttp http(w.clock, std::string(4000, 'a'));
  Context ctx{System{w.console, w.processes, http, *w.fs, w.clock, w.env, w.elevation, w.ports}, Session{}};
  ASSERT_TRUE(downloadWithVerify(ctx, w.clock.now(), "u", "", dir / "f"));
  // All 40 progress reports still reach the handler, yet the output is exactly the opening line.
  EXPECT_EQ(w.console.out, "    下载 u\n");
}

}  // namespace
}  // namespace talvorn
