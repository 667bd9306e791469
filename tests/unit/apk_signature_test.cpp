// APK signatures: the signer of each fixture signed by apksigner agrees with what apksigner
// itself printed for it (tests/data/apk/expected.txt, made by make_apks.sh), and copies
// changed in each covered part, or with lengths that overrun, fail with the reason.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "core/der.h"
#include "core/sha256.h"
#include "distribution/apk_signature.h"
#include "distribution/apk_signing_block.h"
#include "fakes.h"

namespace talvorn {
namespace {

using testing::MemoryFile;

const std::string kApkDir = std::string(TALVORN_TEST_DATA) + "/apk/";

std::string fixture(const std::string& name) {
  std::ifstream in(kApkDir + name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hexDigest();
}

uint32_t u32At(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

void putU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Where the parts of a signed fixture lie, found with the reader under test (each part is
// also checked against the bytes around it, so a wrong reader fails here first).
struct Layout {
  apk::ZipLayout zip;
  uint64_t blockStart = 0;
  size_t signedData = 0, signature = 0, signatureAlg = 0, publicKey = 0, firstPair = 0;
  size_t signersLength = 0;  // the value's own length prefix, of the chosen scheme
};

Layout layoutOf(const std::string& apkBytes, int scheme) {
  Layout l;
  std::string_view all(apkBytes);
  EXPECT_TRUE(apk::findEocd(all.substr(all.size() - std::min<size_t>(all.size(), apk::kMaxEocdSpan)),
                            all.size(), l.zip));
  std::optional<uint64_t> start;
  EXPECT_FALSE(apk::locateBlock(all.substr(l.zip.cdOffset - 24, 24), l.zip, start));
  l.blockStart = start.value_or(0);
  std::string_view block = all.substr(l.blockStart, l.zip.cdOffset - l.blockStart);
  std::string_view v2, v3;
  EXPECT_FALSE(apk::schemeValues(block, v2, v3));
  std::string_view value = scheme == 3 ? v3 : v2;
  std::vector<apk::Signer> signers;
  EXPECT_FALSE(apk::parseSigners(value, scheme, signers));
  auto at = [&](std::string_view v) { return static_cast<size_t>(v.data() - apkBytes.data()); };
  l.firstPair = l.blockStart + 8;
  l.signersLength = at(value);
  l.signedData = at(signers.at(0).signedData);
  l.signature = at(signers.at(0).signatures.at(0).bytes);
  l.signatureAlg = l.signature - 8;
  l.publicKey = at(signers.at(0).publicKey);
  return l;
}

TEST(ApkSignature, AgreesWithApksignerOnEveryFixture) {
  std::ifstream list(kApkDir + "expected.txt");
  std::string line;
  int seen = 0;
  auto realFs = makeFs();
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string name, signers, older;
    int scheme = -1;
    fields >> name >> scheme >> signers >> older;
    SCOPED_TRACE(name);
    ApkFacts facts;
    ASSERT_EQ(inspectApk(*realFs, kApkDir + name, facts), std::nullopt);
    EXPECT_EQ(facts.scheme, scheme);
    std::string joined;
    for (const std::string& s : facts.signers) joined += (joined.empty() ? "" : ",") + s;
    EXPECT_EQ(joined.empty() ? "-" : joined, signers);
    // Who phones before Android 9 see: the v2 block's signers beside a v3 block (a v2 one
    // swapped for another key's behind the vendor's v3 signature shows here).
    std::string olderJoined;
    for (const std::string& s : facts.olderSigners) olderJoined += (olderJoined.empty() ? "" : ",") + s;
    EXPECT_EQ(olderJoined.empty() ? "-" : olderJoined, older);
    EXPECT_EQ(facts.sha256, sha256Hex(fixture(name)));
    ++seen;
  }
  // The list names every kind the script makes; an empty or missing list must not pass.
  EXPECT_GE(seen, 12);
}

// The file is read once: the tail, the footer, the block, then one pass; never again.
TEST(ApkSignature, ReadsTheTailAndBlockThenOnePass) {
  MemoryFile file(fixture("v2v3_big.apk"));
  ApkFacts facts;
  ASSERT_EQ(inspectApk(file, facts), std::nullopt);
  EXPECT_EQ(facts.scheme, 3);
  // Three reads before the pass, then 1 MiB reads until one finds the end.
  EXPECT_EQ(file.reads, 3 + static_cast<int>(file.data.size() >> 20) + 2);
}

struct Tamper {
  const char* name;
  const char* apk;
  int scheme;  // the block the change is made in
  std::function<void(std::string& bytes, const Layout& l)> change;
  const char* error;  // the error's whole text
};

void flip(std::string& b, size_t at) { b[at] = static_cast<char>(b[at] ^ 0x01); }

TEST(ApkSignature, ChangedCopiesFailWithTheReason) {
  const Tamper cases[] = {
      {"entry data", "v2_rsa2048.apk", 2, [](std::string& b, const Layout&) { flip(b, 200); },
       "APK 签名无效：内容摘要不符（v2）"},
      {"entry data, v3 over v2", "v2v3_ec256.apk", 3, [](std::string& b, const Layout&) { flip(b, 200); },
       "APK 签名无效：内容摘要不符（v3）"},
      {"entry data, second 1 MiB chunk", "v2v3_big.apk", 3,
       [](std::string& b, const Layout&) { flip(b, (1 << 20) + 4096); }, "APK 签名无效：内容摘要不符（v3）"},
      {"entry data, SHA-512 digest", "v2v3_rsa4096.apk", 3, [](std::string& b, const Layout&) { flip(b, 300); },
       "APK 签名无效：内容摘要不符（v3）"},
      {"entry data, RSA-PSS", "v2_pss.apk", 2, [](std::string& b, const Layout&) { flip(b, 300); },
       "APK 签名无效：内容摘要不符（v2）"},
      {"central directory", "v2_rsa2048.apk", 2,
       [](std::string& b, const Layout& l) { flip(b, l.zip.cdOffset + 16); }, "APK 签名无效：内容摘要不符（v2）"},
      {"end record", "v2_rsa2048.apk", 2,
       [](std::string& b, const Layout& l) { flip(b, l.zip.eocdOffset + 4); }, "APK 签名无效：内容摘要不符（v2）"},
      {"signed data", "v2_rsa2048.apk", 2, [](std::string& b, const Layout& l) { flip(b, l.signedData + 60); },
       "APK 签名无效：签名不符（v2）"},
      {"signature", "v3_rsa2048.apk", 3, [](std::string& b, const Layout& l) { flip(b, l.signature + 10); },
       "APK 签名无效：签名不符（v3）"},
      {"ECDSA signature", "v2v3_ec384.apk", 3, [](std::string& b, const Layout& l) { flip(b, l.signature + 12); },
       "APK 签名无效：签名不符（v3）"},
      {"public key", "v2_two_signers.apk", 2, [](std::string& b, const Layout& l) { flip(b, l.publicKey + 40); },
       "APK 签名无效：签名不符（v2）"},
      // A broken v3 does not fall back to the v2 beside it.
      {"v3 signature beside a good v2", "v2v3_rotated.apk", 3,
       [](std::string& b, const Layout& l) { flip(b, l.signature + 3); }, "APK 签名无效：签名不符（v3）"},
      {"signature algorithm made unsupported (DSA)", "v2_rsa2048.apk", 2,
       [](std::string& b, const Layout& l) { putU32(b, l.signatureAlg, 0x0301); },
       "APK 签名无效：没有支持的签名算法（v2）"},
      {"signature algorithm claims SHA-512", "v2_rsa2048.apk", 2,
       [](std::string& b, const Layout& l) { putU32(b, l.signatureAlg, 0x0104); }, "APK 签名无效：签名不符（v2）"},
      {"signers' length overruns", "v2_rsa2048.apk", 2,
       [](std::string& b, const Layout& l) { putU32(b, l.signersLength, u32At(b, l.signersLength) + 1); },
       "APK 签名块格式错误：长度越界"},
      {"signed data's length overruns", "v3_rsa2048.apk", 3,
       [](std::string& b, const Layout& l) { putU32(b, l.signedData - 4, 0xFFFFFFF0); },
       "APK 签名块格式错误：长度越界"},
      {"pair's length overruns", "v2_rsa2048.apk", 2,
       [](std::string& b, const Layout& l) { putU32(b, l.firstPair + 4, 1); }, "APK 签名块格式错误：长度越界"},
      {"pair shorter than its id", "v2_rsa2048.apk", 2,
       [](std::string& b, const Layout& l) {
         putU32(b, l.firstPair, 3);
         putU32(b, l.firstPair + 4, 0);
       },
       "APK 签名块格式错误：长度越界"},
      {"block's two sizes differ", "v2_rsa2048.apk", 2,
       [](std::string& b, const Layout& l) { putU32(b, l.blockStart, u32At(b, l.blockStart) - 8); },
       "APK 签名块格式错误：首尾大小不一致"},
      {"block larger than the file before it", "v2_rsa2048.apk", 2,
       [](std::string& b, const Layout& l) { putU32(b, l.zip.cdOffset - 24, static_cast<uint32_t>(l.zip.cdOffset)); },
       "APK 签名块格式错误：长度越界"},
      {"block size past the limit", "v2_rsa2048.apk", 2,
       [](std::string& b, const Layout& l) { putU32(b, l.zip.cdOffset - 20, 1); },
       "APK 签名块格式错误：签名块大小无效"},
      {"central directory size wrong", "v2_rsa2048.apk", 2,
       [](std::string& b, const Layout& l) { putU32(b, l.zip.eocdOffset + 12, static_cast<uint32_t>(l.zip.cdSize + 1)); },
       "APK 签名块格式错误：中央目录没有紧接结尾记录"},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = fixture(c.apk);
    c.change(bytes, layoutOf(bytes, c.scheme));
    MemoryFile file(bytes);
    ApkFacts facts;
    facts.sha256 = "untouched";
    Status err = inspectApk(file, facts);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.error);
    EXPECT_EQ(facts.sha256, "untouched");  // set on success only
  }
}

TEST(ApkSignature, UnsignedAndNotZipHaveNoSigner) {
  const std::string cases[] = {fixture("unsigned.apk"), fixture("v1_only.apk"), "", "PK\x05\x06 not a zip",
                               std::string(100000, 'x')};
  for (const std::string& bytes : cases) {
    MemoryFile file(bytes);
    ApkFacts facts;
    ASSERT_EQ(inspectApk(file, facts), std::nullopt);
    EXPECT_EQ(facts.scheme, 0);
    EXPECT_TRUE(facts.signers.empty());
    EXPECT_EQ(facts.sha256, sha256Hex(bytes));
  }
}

TEST(ApkSignature, ReadFailureAndAFileChangedMidwayAreErrors) {
  // Fails each read in turn: the tail, the footer, the block, the pass.
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(failing);
    MemoryFile file(fixture("v2_rsa2048.apk"));
    file.beforeRead = [&](uint64_t) -> Status {
      if (file.reads == failing) return Error("disk gone");
      return std::nullopt;
    };
    ApkFacts facts;
    Status err = inspectApk(file, facts);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "读取 APK 失败: disk gone");
  }
  // The block swapped for another after it was verified, before the pass reads it: what was
  // verified is not what the digest covers.
  std::string other = fixture("v2_pss.apk");
  MemoryFile file(fixture("v2_rsa2048.apk"));
  file.beforeRead = [&](uint64_t) -> Status {
    if (file.reads == 4) file.data = other;
    return std::nullopt;
  };
  ApkFacts facts;
  Status err = inspectApk(file, facts);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "读取 APK 失败: 文件在读取时被改动");
  // A file cut short between its size and the pass.
  MemoryFile shrinks(fixture("v2_rsa2048.apk"));
  shrinks.beforeRead = [&](uint64_t) -> Status {
    if (shrinks.reads == 4) shrinks.data.resize(1000);
    return std::nullopt;
  };
  err = inspectApk(shrinks, facts);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "读取 APK 失败: 文件在读取时被改动");
  // A file that grows between its size and the pass.
  MemoryFile grows(fixture("v2_rsa2048.apk"));
  grows.beforeRead = [&](uint64_t) -> Status {
    if (grows.reads == 4) grows.data += "more";
    return std::nullopt;
  };
  err = inspectApk(grows, facts);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "读取 APK 失败: 文件在读取时被改动");
}

// Signers made here with OpenSSL, for what apksigner never writes: several signatures per
// signer, lists that disagree, a certificate of another key, v3 signers for several SDK
// ranges. The new block replaces the one of v2_rsa2048.apk at the same place and size (a
// padding entry fills it), so the content digest recorded there still holds for the content.
class SyntheticSigner {
 public:
  SyntheticSigner() {
    key_ = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("synthetic"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key_);
    X509_sign(cert, key_, EVP_sha256());
    cert_ = der(cert, i2d_X509);
    publicKey_ = der(key_, i2d_PUBKEY);
    X509_free(cert);
  }
  ~SyntheticSigner() { EVP_PKEY_free(key_); }
  const std::string& cert() const { return cert_; }
  const std::string& publicKey() const { return publicKey_; }
  // ECDSA with SHA-256 or SHA-512 over `data`.
  std::string sign(std::string_view data, bool sha512 = false) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, sha512 ? EVP_sha512() : EVP_sha256(), nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }

 private:
  template <typename T, typename F>
  static std::string der(T* object, F encode) {
    unsigned char* out = nullptr;
    int len = encode(object, &out);
    std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    return bytes;
  }
  EVP_PKEY* key_ = nullptr;
  std::string cert_, publicKey_;
};

std::string u32(uint32_t v) {
  std::string b(4, '\0');
  putU32(b, 0, v);
  return b;
}
std::string u64(uint64_t v) { return u32(static_cast<uint32_t>(v)) + u32(static_cast<uint32_t>(v >> 32)); }
std::string prefixed(const std::string& b) { return u32(static_cast<uint32_t>(b.size())) + b; }

// One signer as written into the block; the signatures are made over the signed data unless
// `badSignature` names one to spoil.
struct SignerRecipe {
  const SyntheticSigner* key = nullptr;
  std::vector<std::pair<uint32_t, std::string>> digests = {};  // "" as the digest: the real one
  std::vector<uint32_t> signatures = {};                       // algorithm ids, signed in order
  std::vector<std::string> certs = {};                         // empty: the key's own
  uint32_t minSdk = 24, maxSdk = 0x7fffffff;
  uint32_t signedMinSdk = 24, signedMaxSdk = 0x7fffffff;
  int badSignature = -1;
  bool noCertificates = false;
};

std::string signerBytes(const SignerRecipe& recipe, int scheme, const std::string& realDigest) {
  std::string digests, certs;
  for (const auto& [alg, digest] : recipe.digests) digests += prefixed(u32(alg) + prefixed(digest.empty() ? realDigest : digest));
  if (!recipe.noCertificates)
    for (const std::string& c : recipe.certs.empty() ? std::vector<std::string>{recipe.key->cert()} : recipe.certs)
      certs += prefixed(c);
  std::string signedData = prefixed(digests) + prefixed(certs);
  if (scheme == 3) signedData += u32(recipe.signedMinSdk) + u32(recipe.signedMaxSdk);
  signedData += prefixed("");
  std::string sigs;
  for (size_t i = 0; i < recipe.signatures.size(); ++i) {
    std::string sig = recipe.key->sign(signedData, recipe.signatures[i] == 0x0202);
    if (static_cast<int>(i) == recipe.badSignature) sig[sig.size() / 2] ^= 0x01;
    sigs += prefixed(u32(recipe.signatures[i]) + prefixed(sig));
  }
  std::string out = prefixed(signedData);
  if (scheme == 3) out += u32(recipe.minSdk) + u32(recipe.maxSdk);
  return out + prefixed(sigs) + prefixed(recipe.key->publicKey());
}

// v2_rsa2048.apk with its block replaced by one holding `signers` under `scheme`.
std::string withSigners(const std::vector<SignerRecipe>& signers, int scheme) {
  std::string bytes = fixture("v2_rsa2048.apk");
  Layout l = layoutOf(bytes, 2);
  std::vector<apk::Signer> original;
  std::string_view all(bytes), v2, v3;
  EXPECT_FALSE(apk::schemeValues(all.substr(l.blockStart, l.zip.cdOffset - l.blockStart), v2, v3));
  EXPECT_FALSE(apk::parseSigners(v2, 2, original));
  std::string realDigest(original.at(0).digests.at(0).bytes);  // SHA-256 chunked, as 0x0201 uses
  std::string seq;
  for (const SignerRecipe& s : signers) seq += prefixed(signerBytes(s, scheme, realDigest));
  std::string value = prefixed(seq);
  size_t size = l.zip.cdOffset - l.blockStart;
  std::string pairs = u64(4 + value.size()) + u32(scheme == 3 ? apk::kV3BlockId : apk::kV2BlockId) + value;
  size_t pad = size - 8 - 24 - pairs.size() - 12;
  pairs += u64(4 + pad) + u32(0x42726577) + std::string(pad, '\0');
  std::string block = u64(size - 8) + pairs + u64(size - 8) + "APK Sig Block 42";
  EXPECT_EQ(block.size(), size);
  bytes.replace(l.blockStart, size, block);
  return bytes;
}

std::string certSha(const std::string& cert) { return sha256Hex(cert); }

TEST(ApkSignature, SignerChecksBeyondWhatApksignerWrites) {
  SyntheticSigner a, b;
  std::string other = SyntheticSigner().cert();
  const uint32_t kAny = 0x7fffffff;
  auto recipe = [](const SyntheticSigner& k) {
    return SignerRecipe{.key = &k, .digests = {{0x0201, ""}}, .signatures = {0x0201}};
  };
  auto certs = [](const SyntheticSigner& k, std::vector<std::string> list) {
    return SignerRecipe{.key = &k, .digests = {{0x0201, ""}}, .signatures = {0x0201}, .certs = std::move(list)};
  };
  auto sdks = [](const SyntheticSigner& k, uint32_t min, uint32_t max, uint32_t signedMin, uint32_t signedMax) {
    return SignerRecipe{.key = &k, .digests = {{0x0201, ""}}, .signatures = {0x0201}, .minSdk = min, .maxSdk = max,
                      .signedMinSdk = signedMin, .signedMaxSdk = signedMax};
  };
  auto lists = [](const SyntheticSigner& k, std::vector<std::pair<uint32_t, std::string>> digests,
                  std::vector<uint32_t> signatures, int bad = -1) {
    return SignerRecipe{.key = &k, .digests = std::move(digests), .signatures = std::move(signatures), .badSignature = bad};
  };
  SignerRecipe noCertificate = recipe(a);
  noCertificate.noCertificates = true;
  std::string wrong32(32, 'x'), wrong64(64, 'x');
  struct Case {
    const char* name;
    std::vector<SignerRecipe> signers;
    int scheme;
    const char* error;  // nullptr: verifies
    std::vector<std::string> identity;
  } cases[] = {
      {"one signer", {recipe(a)}, 2, nullptr, {certSha(a.cert())}},
      {"v3 one signer", {recipe(a)}, 3, nullptr, {certSha(a.cert())}},
      {"DSA listed first is passed over", {lists(a, {{0x0301, "dsa"}, {0x0201, ""}}, {0x0301, 0x0201})}, 2, nullptr,
       {certSha(a.cert())}},
      {"the strongest signature is the one checked",
       {lists(a, {{0x0201, ""}, {0x0202, wrong64}}, {0x0201, 0x0202}, 1)}, 2, "APK 签名无效：签名不符（v2）", {}},
      {"the strongest algorithm's content digest is the one checked",
       {lists(a, {{0x0201, ""}, {0x0202, wrong64}}, {0x0201, 0x0202})}, 2, "APK 签名无效：内容摘要不符（v2）", {}},
      {"digest recorded wrong", {lists(a, {{0x0201, wrong32}}, {0x0201})}, 3, "APK 签名无效：内容摘要不符（v3）", {}},
      {"a digest without its signature", {lists(a, {{0x0201, ""}, {0x0202, ""}}, {0x0201})}, 2,
       "APK 签名无效：摘要与签名的算法列表不一致（v2）", {}},
      {"lists in another order", {lists(a, {{0x0202, ""}, {0x0201, ""}}, {0x0201, 0x0202})}, 2,
       "APK 签名无效：摘要与签名的算法列表不一致（v2）", {}},
      {"certificate of another key", {certs(a, {other})}, 2, "APK 签名无效：证书与公钥不符（v2）", {}},
      {"the first certificate is the signer's", {certs(a, {other, a.cert()})}, 2,
       "APK 签名无效：证书与公钥不符（v2）", {}},
      {"empty certificate", {certs(a, {std::string()})}, 2, "APK 签名无效：证书格式错误（v2）", {}},
      {"no certificate", {noCertificate}, 3, "APK 签名无效：没有证书（v3）", {}},
      {"v3 SDK range differs from the signed one", {sdks(a, 28, kAny, 24, kAny)}, 3,
       "APK 签名无效：SDK 范围不符（v3）", {}},
      {"v2 signers: both count", {recipe(b), recipe(a)}, 2, nullptr, {certSha(a.cert()), certSha(b.cert())}},
      {"v2 signers: the second one's signature is wrong", {recipe(a), lists(b, {{0x0201, ""}}, {0x0201}, 0)}, 2,
       "APK 签名无效：签名不符（v2）", {}},
      {"v3 signers: the newest platforms' one is the identity",
       {sdks(b, 24, 27, 24, 27), recipe(a), sdks(b, 9, 23, 9, 23)}, 3, nullptr, {certSha(a.cert())}},
      {"v2 value without signers", {}, 2, "APK 签名无效：没有签名者（v2）", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFile file(withSigners(c.signers, c.scheme));
    ApkFacts facts;
    Status err = inspectApk(file, facts);
    if (c.error == nullptr) {
      ASSERT_EQ(err, std::nullopt) << err->message();
      EXPECT_EQ(facts.scheme, c.scheme);
      std::vector<std::string> want = c.identity;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(facts.signers, want);
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), c.error);
    }
  }
}

TEST(ApkSigningBlock, FindsTheEndRecordBehindAComment) {
  std::string eocd("PK\x05\x06", 4);
  eocd += std::string(16, '\0');
  struct Case {
    const char* name;
    std::string tail;
    bool found;
    uint64_t at;
  } cases[] = {
      {"no comment", "xxxx" + eocd + std::string("\0\0", 2), true, 4},
      {"comment", "yy" + eocd + std::string("\x03\0abc", 5), true, 2},
      // A record-like text in the comment whose length does not reach the end is not it.
      {"fake record in the comment", eocd + std::string("\x1a\0", 2) + eocd + std::string("\x09\0", 2) + "abcdefgh",
       false, 0},
      {"comment length past the end", eocd + std::string("\x05\0ab", 4), false, 0},
      {"too short", "PK\x05\x06", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apk::ZipLayout zip;
    EXPECT_EQ(apk::findEocd(c.tail, 1000, zip), c.found);
    if (c.found) {
      EXPECT_EQ(zip.eocdOffset, 1000 - c.tail.size() + c.at);
    }
  }
}

TEST(ApkSigningBlock, ChunkedDigestOfAnEmptySectionHasNoChunk) {
  // Three sections of 0, 1 MiB + 1 and 3 bytes: chunks of 1 MiB, 1 and 3 bytes, fed in
  // pieces that cross the chunk borders.
  apk::ChunkedDigest d(DigestAlgorithm::Sha256);
  std::string big((1 << 20) + 1, 'a');
  d.beginSection(0);
  d.beginSection(big.size());
  d.update(std::string_view(big).substr(0, 1000));
  d.update(std::string_view(big).substr(1000));
  d.beginSection(3);
  d.update("xyz");
  auto chunk = [](std::string_view data) {
    Digest h(DigestAlgorithm::Sha256);
    std::string head("\xa5\0\0\0\0", 5);
    putU32(head, 1, static_cast<uint32_t>(data.size()));
    h.update(head);
    h.update(data);
    return h.finish();
  };
  Digest top(DigestAlgorithm::Sha256);
  top.update(std::string("\x5a\x03\0\0\0", 5));
  top.update(chunk(std::string_view(big).substr(0, 1 << 20)) + chunk("a") + chunk("xyz"));
  EXPECT_EQ(d.finish(), top.finish());
}

TEST(Der, CertificateKeyOfEachFixtureIsItsSignersKey) {
  // RSA 2048 and 4096, EC P-256 and P-384: the certificate's key is the signer's key, and it
  // splits into parts of the key's size.
  struct Case {
    const char* apk;
    der::KeyType type;
    size_t size;  // modulus bytes, or one coordinate's
  } cases[] = {{"v2_rsa2048.apk", der::KeyType::Rsa, 256},
               {"v2v3_rsa4096.apk", der::KeyType::Rsa, 512},
               {"v2v3_ec256.apk", der::KeyType::Ec, 32},
               {"v2v3_ec384.apk", der::KeyType::Ec, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apk);
    std::string bytes = fixture(c.apk);
    Layout l = layoutOf(bytes, 2);
    std::string_view all(bytes);
    std::string_view v2, v3;
    ASSERT_FALSE(apk::schemeValues(all.substr(l.blockStart, l.zip.cdOffset - l.blockStart), v2, v3));
    std::vector<apk::Signer> signers;
    ASSERT_FALSE(apk::parseSigners(v2, 2, signers));
    std::string_view spki;
    ASSERT_TRUE(der::certificatePublicKey(signers[0].certificates[0], spki));
    EXPECT_EQ(spki, signers[0].publicKey);
    der::PublicKeyParts parts;
    ASSERT_TRUE(der::splitPublicKey(spki, parts));
    EXPECT_EQ(parts.type, c.type);
    if (c.type == der::KeyType::Rsa) {
      EXPECT_EQ(parts.modulus.size(), c.size);
      EXPECT_EQ(parts.exponent, std::string("\x01\x00\x01", 3));
    } else {
      EXPECT_EQ(parts.x.size(), c.size);
      EXPECT_EQ(parts.y.size(), c.size);
    }
    // Cut anywhere, the key no longer splits and the certificate yields nothing.
    for (size_t cut = 0; cut < spki.size(); cut += 7) EXPECT_FALSE(der::splitPublicKey(spki.substr(0, cut), parts));
    for (size_t cut = 0; cut < signers[0].certificates[0].size(); cut += 13)
      EXPECT_FALSE(der::certificatePublicKey(signers[0].certificates[0].substr(0, cut), spki));
  }
}

TEST(Der, EcdsaSignatureBecomesFixedWidthPair) {
  auto seq = [](std::string body) { return std::string("\x30", 1) + static_cast<char>(body.size()) + body; };
  struct Case {
    const char* name;
    std::string der;
    bool ok;
    std::string raw;
  } cases[] = {
      {"short r, padded s", seq(std::string("\x02\x01\x05\x02\x03\x00\x80\x01", 8)), true,
       std::string(3, '\0') + "\x05" + std::string(2, '\0') + "\x80\x01"},
      {"r a whole width", seq(std::string("\x02\x04\x7f\x01\x02\x03\x02\x01\x09", 9)), true,
       std::string("\x7f\x01\x02\x03", 4) + std::string(3, '\0') + "\x09"},
      {"sign byte before a full-width r", seq(std::string("\x02\x05\x00\x80\x01\x02\x03\x02\x01\x09", 10)), true,
       std::string("\x80\x01\x02\x03", 4) + std::string(3, '\0') + "\x09"},
      {"r too wide", seq(std::string("\x02\x05\x01\x02\x03\x04\x05\x02\x01\x01", 10)), false, ""},
      {"trailing bytes", seq(std::string("\x02\x01\x01\x02\x01\x01", 6)) + "x", false, ""},
      {"third integer", seq(std::string("\x02\x01\x01\x02\x01\x01\x02\x01\x01", 9)), false, ""},
      {"truncated", seq(std::string("\x02\x05\x01", 3)), false, ""},
      {"not a sequence", std::string("\x31\x06\x02\x01\x01\x02\x01\x01", 8), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw;
    EXPECT_EQ(der::ecdsaSignatureToRaw(c.der, 4, raw), c.ok);
    if (c.ok) {
      EXPECT_EQ(raw, c.raw);
    }
  }
}

TEST(Der, ElementsWithDefiniteLengthsOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string content;
  } cases[] = {
      {"short form", std::string("\x04\x02hi!", 5), true, "hi"},
      {"long form", std::string("\x04\x82\x00\x01x", 5), true, "x"},
      {"indefinite length (BER)", std::string("\x30\x80\x04\x00\x00\x00", 6), false, ""},
      {"length past the end", std::string("\x04\x05" "abc", 5), false, ""},
      {"five length bytes", std::string("\x04\x85\x00\x00\x00\x00\x01x", 8), false, ""},
      {"length bytes cut", std::string("\x04\x82\x00", 3), false, ""},
      {"multi-byte tag", std::string("\x1f\x81\x01\x00", 4), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view in = c.bytes, content, whole;
    uint8_t tag = 0;
    EXPECT_EQ(der::next(in, tag, content, whole), c.ok);
    if (c.ok) {
      EXPECT_EQ(content, c.content);
    }
  }
}

// A signature verifies only under an algorithm of its key's kind: an RSA signature named
// ECDSA, or the reverse, is refused whatever the bytes.
TEST(Crypto, KeyMustBeOfTheAlgorithmsKind) {
  struct Case {
    const char* apk;
    SignatureAlgorithm right, wrong;
  } cases[] = {{"v2_rsa2048.apk", SignatureAlgorithm::RsaPkcs1Sha256, SignatureAlgorithm::EcdsaSha256},
               {"v2_pss.apk", SignatureAlgorithm::RsaPssSha256, SignatureAlgorithm::EcdsaSha256},
               {"v2v3_ec256.apk", SignatureAlgorithm::EcdsaSha256, SignatureAlgorithm::RsaPkcs1Sha256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apk);
    std::string bytes = fixture(c.apk);
    Layout l = layoutOf(bytes, 2);
    std::string_view all(bytes), v2, v3;
    ASSERT_FALSE(apk::schemeValues(all.substr(l.blockStart, l.zip.cdOffset - l.blockStart), v2, v3));
    std::vector<apk::Signer> signers;
    ASSERT_FALSE(apk::parseSigners(v2, 2, signers));
    const apk::Signer& s = signers[0];
    EXPECT_TRUE(verifySignature(c.right, s.publicKey, s.signedData, s.signatures[0].bytes));
    EXPECT_FALSE(verifySignature(c.wrong, s.publicKey, s.signedData, s.signatures[0].bytes));
    // PKCS#1 and PSS are not interchangeable either.
    SignatureAlgorithm other = c.right == SignatureAlgorithm::RsaPkcs1Sha256 ? SignatureAlgorithm::RsaPssSha256
                                                                             : SignatureAlgorithm::RsaPkcs1Sha256;
    if (c.right != SignatureAlgorithm::EcdsaSha256) {
      EXPECT_FALSE(verifySignature(other, s.publicKey, s.signedData, s.signatures[0].bytes));
    }
  }
}

}  // namespace
}  // namespace talvorn
