// Extraction into a temp dir with the real Fs; the archives are written by the tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "dist/zip.h"
#include "fakes.h"

namespace talvorn {
namespace {

using testing::TempDir;

constexpr uint8_t kUnix = 3, kMsdos = 0, kOsx = 19, kNtfs = 11, kVfat = 14, kVms = 2;

struct Entry {
  std::string name;
  std::string data;
  uint8_t host = kUnix;
  uint32_t attrs = 0100644u << 16;
  int32_t method = ZIP_CM_STORE;
};

uint32_t unixMode(uint32_t mode) { return mode << 16; }

void writeZip(const std::string& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const Entry& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    ASSERT_EQ(zip_file_set_external_attributes(za, idx, 0, e.host, e.attrs), 0);
    ASSERT_EQ(zip_set_file_compression(za, idx, e.method, 0), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeRaw(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& p) { return std::filesystem::exists(p); }
bool isDir(const std::string& p) { return std::filesystem::is_directory(p); }

unsigned modeOf(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

unsigned currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

struct ZipTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Fs> fs = makeFs();
  std::string zipPath = dir / "a.zip";
  std::string dest = dir / "out";
};

TEST_F(ZipTest, NamesWithDotDotAreSkippedAndLeadingSlashStaysInside) {
  writeZip(zipPath, {{"../evil1.txt", "x"},
                     {"a/../../evil2.txt", "x"},
                     {"a/b..c.txt", "x"},
                     {"..", "x"},
                     {"/talvorn-zip-test-abs.txt", "abs"},
                     {"ok.txt", "ok"}});
  ASSERT_FALSE(extractZip(*fs, zipPath, dest));
  EXPECT_EQ(readAll(dest + "/ok.txt"), "ok");
  EXPECT_EQ(readAll(dest + "/talvorn-zip-test-abs.txt"), "abs");
  EXPECT_FALSE(exists("/talvorn-zip-test-abs.txt"));
  EXPECT_FALSE(exists(dest + "/a"));
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir.path()))
    EXPECT_EQ(f.path().filename().string().find("evil"), std::string::npos) << f.path();
}

TEST_F(ZipTest, DirectoriesAndFilesUnderAMissingDestination) {
  dest = dir / "out/deeper";
  writeZip(zipPath, {{"d/", "", kUnix, unixMode(040755)},
                     {"d/f.txt", "in d"},
                     {"x/y/z.txt", "no dir entries"},
                     {"d//./g.txt", "cleaned"}});
  for (int round = 0; round < 2; ++round) {  // a second run gives the same result
    ASSERT_FALSE(extractZip(*fs, zipPath, dest)) << round;
    EXPECT_TRUE(isDir(dest + "/d"));
    EXPECT_EQ(readAll(dest + "/d/f.txt"), "in d");
    EXPECT_EQ(readAll(dest + "/x/y/z.txt"), "no dir entries");
    EXPECT_EQ(readAll(dest + "/d/g.txt"), "cleaned");
  }
}

TEST_F(ZipTest, DirectoryRulesAndPermissionsByHostSystem) {
  const unsigned mask = currentUmask();
  struct Case {
    Entry entry;
    bool dir;
    unsigned mode;  // for files, before the umask
  };
  const Case cases[] = {
      {{"unix-dir", "", kUnix, unixMode(040755)}, true, 0},
      {{"osx-dir", "", kOsx, unixMode(040700)}, true, 0},
      {{"dos-dir", "", kMsdos, 0x10}, true, 0},
      {{"ntfs-dir", "", kNtfs, 0x10}, true, 0},
      {{"vfat-dir", "", kVfat, 0x10}, true, 0},
      {{"host10-not-dir", "t", 10, 0x10}, false, 0},
      {{"unix-dos-bit-not-dir", "t", kUnix, unixMode(0100644) | 0x10}, false, 0644},
      {{"unix-ro", "t", kUnix, unixMode(0100444)}, false, 0444},
      {{"unix-755", "t", kUnix, unixMode(0100755)}, false, 0755},
      {{"unix-setuid", "t", kUnix, unixMode(0104755)}, false, 0755},
      {{"osx-600", "t", kOsx, unixMode(0100600)}, false, 0600},
      {{"dos-ro", "t", kMsdos, 0x21}, false, 0444},
      {{"dos-rw", "t", kMsdos, 0x20}, false, 0666},
      {{"vfat-ro", "t", kVfat, 0x01}, false, 0444},
      {{"other-host", "t", kVms, unixMode(0100644)}, false, 0},
      {{"link", "target/of/link", kUnix, unixMode(0120777)}, false, 0777},
      {{"fifo", "pipe data", kUnix, unixMode(0010644)}, false, 0644},
  };
  std::vector<Entry> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  writeZip(zipPath, entries);
  ASSERT_FALSE(extractZip(*fs, zipPath, dest));
  for (const Case& c : cases) {
    std::string p = dest + "/" + c.entry.name;
    std::filesystem::file_status st = std::filesystem::symlink_status(p);
    if (c.dir) {
      EXPECT_EQ(st.type(), std::filesystem::file_type::directory) << c.entry.name;
      continue;
    }
    ASSERT_EQ(st.type(), std::filesystem::file_type::regular) << c.entry.name;
    EXPECT_EQ(readAll(p), c.entry.data) << c.entry.name;
    EXPECT_EQ(modeOf(p), c.mode & ~mask) << c.entry.name;
  }
}

TEST_F(ZipTest, EmptyArchiveCreatesNothing) {
  writeRaw(zipPath, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  ASSERT_FALSE(extractZip(*fs, zipPath, dest));
  EXPECT_FALSE(exists(dest));
}

TEST_F(ZipTest, UnreadableArchiveWritesNothing) {
  writeRaw(zipPath, "<html>not a zip</html>");
  for (const std::string& p : {zipPath, dir / "missing.zip"}) {
    Status err = extractZip(*fs, p, dest);
    ASSERT_TRUE(err) << p;
    EXPECT_NE(err->message().find(p), std::string::npos) << err->message();
    EXPECT_FALSE(exists(dest));
  }
}

TEST_F(ZipTest, DamagedEntryStopsAndLeavesWhatWasWritten) {
  const std::string bad(5000, 'B');
  for (int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
    std::filesystem::remove_all(dest);
    writeZip(zipPath, {{"a.txt", "first", kUnix, unixMode(0100644), method},
                       {"b.txt", bad, kUnix, unixMode(0100644), method},
                       {"c.txt", "last", kUnix, unixMode(0100644), method}});
    std::string bytes = readAll(zipPath);
    // Flip a byte inside b.txt's data (found by its local header's name).
    size_t at = bytes.find("b.txt");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5 + (method == ZIP_CM_STORE ? 2500 : 10)] ^= 0x01;
    writeRaw(zipPath, bytes);

    Status err = extractZip(*fs, zipPath, dest);
    ASSERT_TRUE(err) << method;
    EXPECT_NE(err->message().find("b.txt"), std::string::npos) << err->message();
    EXPECT_EQ(readAll(dest + "/a.txt"), "first");
    EXPECT_TRUE(exists(dest + "/b.txt"));  // the partial file stays
    EXPECT_FALSE(exists(dest + "/c.txt"));
  }
}

TEST_F(ZipTest, UnsupportedCompressionMethodCreatesNoTarget) {
  writeZip(zipPath, {{"m.txt", "data"}});
  std::string bytes = readAll(zipPath);
  auto le16 = [&](size_t at) { return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8; };
  auto le32 = [&](size_t at) { return static_cast<size_t>(le16(at)) | static_cast<size_t>(le16(at + 2)) << 16; };
  size_t eocd = bytes.size() - 22;
  ASSERT_EQ(bytes.substr(eocd, 4), std::string("PK\x05\x06", 4));
  size_t central = le32(eocd + 16);
  ASSERT_EQ(le16(8), 0u);
  ASSERT_EQ(le16(central + 10), 0u);
  bytes[8] = bytes[central + 10] = 12;  // bzip2
  writeRaw(zipPath, bytes);

  Status err = extractZip(*fs, zipPath, dest);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("m.txt"), std::string::npos) << err->message();
  EXPECT_FALSE(exists(dest + "/m.txt"));
}

TEST_F(ZipTest, TargetThatCannotBeOpenedStopsTheExtraction) {
  std::filesystem::create_directories(dest + "/b.txt/inside");
  writeZip(zipPath, {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
  Status err = extractZip(*fs, zipPath, dest);
  ASSERT_TRUE(err);
  EXPECT_TRUE(exists(dest + "/a.txt"));
  EXPECT_FALSE(exists(dest + "/c.txt"));
}

TEST_F(ZipTest, FileInTheWayOfADirectoryStopsTheExtraction) {
  std::filesystem::create_directories(dest);
  writeRaw(dest + "/d", "a file");
  writeZip(zipPath, {{"d/", "", kUnix, unixMode(040755)}, {"e.txt", "e"}});
  ASSERT_TRUE(extractZip(*fs, zipPath, dest));
  EXPECT_FALSE(exists(dest + "/e.txt"));
}

}  // namespace
}  // namespace talvorn
