#include "distribution/apk_signature.h"

#include <algorithm>
#include <memory>

#include "distribution/apk_signing_block.h"
#include "distribution/background_digest.h"

namespace talvorn {

namespace {

// Bytes read at a time in the pass over the whole file.
constexpr size_t kPassBlock = size_t{1} << 20;

Error readError(Error cause) { return Error::wrap("读取 APK 失败: ", std::move(cause)); }

const char kShortRead[] = "读取 APK 失败: 文件比它的大小短";
const char kChanged[] = "读取 APK 失败: 文件在读取时被改动";

// Reads exactly `len` bytes at `offset`.
Status readExact(ReadableFile& file, uint64_t offset, size_t len, std::string& out) {
  out.resize(len);
  size_t done = 0;
  while (done < len) {
    size_t got = 0;
    if (Status err = file.readAt(offset + done, out.data() + done, len - done, got)) return readError(*err);
    if (got == 0) return Error(kShortRead);
    done += got;
  }
  return std::nullopt;
}

// The signature found before the pass: the block's bytes (the signers point into them),
// the signers that must hold and where the sections lie.
struct Plan {
  apk::ZipLayout zip;
  uint64_t blockStart = 0;
  std::string block;  // from blockStart to the central directory
  std::string tail;   // the file's last bytes, the end of central directory record among them
  uint64_t tailStart = 0;
  int scheme = 0;     // 0: nothing to verify
  std::vector<apk::Signer> signers;
  std::vector<apk::ContentCheck> checks;
  // Beside a v3 block, the v2 block's signers: who the app is on phones before Android 9.
  std::vector<apk::Signer> older;
  std::vector<apk::ContentCheck> olderChecks;
};

// Reads the tail and the block and checks all that needs no more than them.
Status prepare(ReadableFile& file, uint64_t size, Plan& plan) {
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size, apk::kMaxEocdSpan));
  plan.tailStart = size - tailLen;
  if (Status err = readExact(file, plan.tailStart, tailLen, plan.tail)) return err;
  if (!apk::findEocd(plan.tail, size, plan.zip)) return std::nullopt;  // not a zip: unsigned
  if (plan.zip.cdOffset < apk::kFooterSize || plan.zip.cdOffset > plan.zip.eocdOffset) return std::nullopt;
  std::string footer;
  if (Status err = readExact(file, plan.zip.cdOffset - apk::kFooterSize, apk::kFooterSize, footer)) return err;
  std::optional<uint64_t> blockStart;
  if (Status err = apk::locateBlock(footer, plan.zip, blockStart)) return err;
  if (!blockStart) return std::nullopt;
  plan.blockStart = *blockStart;
  size_t blockLen = static_cast<size_t>(plan.zip.cdOffset - plan.blockStart);
  if (Status err = readExact(file, plan.blockStart, blockLen, plan.block)) return err;

  std::string_view v2, v3;
  if (Status err = apk::schemeValues(plan.block, v2, v3)) return err;
  plan.scheme = !v3.empty() ? 3 : !v2.empty() ? 2 : 0;
  if (plan.scheme == 0) return std::nullopt;
  if (Status err = apk::parseSigners(plan.scheme == 3 ? v3 : v2, plan.scheme, plan.signers)) return err;
  if (plan.scheme == 3) {
    // Signers of a v3 block each serve a range of platforms; the newest platforms' one is the
    // identity the app has from now on.
    auto newest = std::max_element(plan.signers.begin(), plan.signers.end(),
                                    [](const apk::Signer& a, const apk::Signer& b) { return a.maxSdk < b.maxSdk; });
    apk::Signer chosen = std::move(*newest);
    plan.signers.clear();
    plan.signers.push_back(std::move(chosen));
  }
  for (const apk::Signer& s : plan.signers) {
    apk::ContentCheck check;
    if (Status err = apk::verifySigner(s, plan.scheme, check)) return err;
    plan.checks.push_back(check);
  }
  // Phones before Android 9 read the v2 block alone: its signers must verify too, or a v2
  // signature swapped for another key's would pass behind the vendor's v3 one.
  if (plan.scheme == 3 && !v2.empty()) {
    if (Status err = apk::parseSigners(v2, 2, plan.older)) return err;
    for (const apk::Signer& s : plan.older) {
      apk::ContentCheck check;
      if (Status err = apk::verifySigner(s, 2, check)) return err;
      plan.olderChecks.push_back(check);
    }
  }
  return std::nullopt;
}

// Each signer's certificate digest (lower-case hex), sorted.
std::vector<std::string> certificateDigests(const std::vector<apk::Signer>& signers) {
  std::vector<std::string> out;
  for (const apk::Signer& s : signers) {
    Digest sha(DigestAlgorithm::Sha256);
    sha.update(s.certificates.front());
    out.push_back(hexBytes(sha.finish()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The content digests that the plan's checks need, one per algorithm, fed the pass's bytes.
class Content {
 public:
  explicit Content(const Plan& plan) : plan_(plan) {
    for (const auto* checks : {&plan.checks, &plan.olderChecks})
      for (const apk::ContentCheck& c : *checks)
        if (!digests_[index(c.digest)]) digests_[index(c.digest)] = std::make_unique<apk::ChunkedDigest>(c.digest);
    eocd_ = plan.zip.eocdOffset;
    forEach([&](apk::ChunkedDigest& d) { d.beginSection(plan.blockStart); });
  }

  // The file's bytes at `offset`, in order. The block and the record are compared with what
  // was read of them before: what was verified is what was hashed.
  Status update(uint64_t offset, std::string_view data) {
    while (!data.empty()) {
      uint64_t cd = plan_.zip.cdOffset;
      size_t n;
      if (offset < plan_.blockStart) {
        n = static_cast<size_t>(std::min<uint64_t>(data.size(), plan_.blockStart - offset));
        feed(data.substr(0, n));
      } else if (offset < cd) {
        n = static_cast<size_t>(std::min<uint64_t>(data.size(), cd - offset));
        if (data.substr(0, n) != std::string_view(plan_.block).substr(offset - plan_.blockStart, n))
          return Error(kChanged);
        if (offset + n == cd) forEach([&](apk::ChunkedDigest& d) { d.beginSection(eocd_ - cd); });
      } else if (offset < eocd_) {
        n = static_cast<size_t>(std::min<uint64_t>(data.size(), eocd_ - offset));
        feed(data.substr(0, n));
      } else {
        n = data.size();
        if (offset - plan_.tailStart + n > plan_.tail.size() ||
            data != std::string_view(plan_.tail).substr(offset - plan_.tailStart, n))
          return Error(kChanged);
      }
      offset += n;
      data.remove_prefix(n);
    }
    return std::nullopt;
  }

  // After the last byte: the record with the central directory's offset replaced by the
  // block's (the signature cannot cover its own position), then each signer's check.
  Status finish() {
    std::string eocd = plan_.tail.substr(static_cast<size_t>(eocd_ - plan_.tailStart));
    for (int i = 0; i < 4; ++i) eocd[16 + i] = static_cast<char>(plan_.blockStart >> (8 * i));
    forEach([&](apk::ChunkedDigest& d) {
      d.beginSection(eocd.size());
      d.update(eocd);
    });
    std::string got[2];
    for (int i = 0; i < 2; ++i)
      if (digests_[i]) got[i] = digests_[i]->finish();
    for (const apk::ContentCheck& c : plan_.checks)
      if (got[index(c.digest)] != c.expected)
        return Error(std::string("APK 签名无效：内容摘要不符") + (plan_.scheme == 3 ? "（v3）" : "（v2）"));
    for (const apk::ContentCheck& c : plan_.olderChecks)
      if (got[index(c.digest)] != c.expected) return Error("APK 签名无效：内容摘要不符（v2）");
    return std::nullopt;
  }

 private:
  static int index(DigestAlgorithm d) { return d == DigestAlgorithm::Sha512 ? 1 : 0; }
  template <typename F>
  void forEach(F f) {
    for (auto& d : digests_)
      if (d) f(*d);
  }
  void feed(std::string_view data) {
    forEach([&](apk::ChunkedDigest& d) { d.update(data); });
  }

  const Plan& plan_;
  uint64_t eocd_ = 0;
  std::unique_ptr<apk::ChunkedDigest> digests_[2];
};

}  // namespace

Status inspectApk(ReadableFile& file, ApkFacts& out) {
  uint64_t size = 0;
  if (Status err = file.size(size)) return readError(*err);
  Plan plan;
  if (Status err = prepare(file, size, plan)) return err;

  // One pass over the whole file: the SHA-256 on the worker, the content digests here.
  BackgroundDigest whole;
  std::unique_ptr<Content> content;
  if (plan.scheme != 0) content = std::make_unique<Content>(plan);
  // No bigger than the file: a small one costs no 1 MiB buffer.
  std::string buf(static_cast<size_t>(std::clamp<uint64_t>(size, 1, kPassBlock)), '\0');
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    if (Status err = file.readAt(offset, buf.data(), buf.size(), got)) return readError(*err);
    if (got == 0) break;
    std::string_view data(buf.data(), got);
    whole.add(data);
    if (content)
      if (Status err = content->update(offset, data)) return err;
    offset += got;
  }
  // The sections were laid out for `size` bytes: a file that grew or shrank meanwhile is
  // not the one whose signature was read.
  if (offset != size) return Error(kChanged);
  if (content)
    if (Status err = content->finish()) return err;

  ApkFacts facts;
  facts.sha256 = whole.hexDigest();
  facts.scheme = plan.scheme;
  facts.signers = certificateDigests(plan.signers);
  facts.olderSigners = certificateDigests(plan.older);
  out = std::move(facts);
  return std::nullopt;
}

Status inspectApk(Fs& fs, const std::string& path, ApkFacts& out) {
  std::unique_ptr<ReadableFile> file;
  if (Status err = fs.openRead(path, file)) return readError(*err);
  return inspectApk(*file, out);
}

}  // namespace talvorn
