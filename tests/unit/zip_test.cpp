// Extraction into a temp dir with the real Fs; the archives are written by the tests. The
// bundle's commit after it is tested with the adb step (acquire_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>

#include "distribution/zip.h"
#include "fakes.h"

namespace talvorn {
namespace {

using testing::exists;
using testing::readAll;
using testing::TempDir;
using testing::writeFile;

// Builds archives with libzip, in some tests alters their bytes afterwards, unpacks them with
// extractZipFresh and compares the files on disk or the error text with what is expected. The
// order is fixed: writeZip must have closed the archive before recordSize or a test's own patch
// can edit it, and extraction comes last. The fixture supplies a temp dir, the archive path and a
// destination that does not exist yet, so a test can tell whether extraction created it. Wrappers
// around the real Fs stand in for a full disk and for an archive that cannot be opened or read.
constexpr uint8_t kUnix = 3, kMsdos = 0, kOsx = 19, kNtfs = 11, kVfat = 14, kVms = 2;

struct Entry {
  std::string name;
  std::string data;
  uint8_t host = kUnix;
  // The Unix mode sits in the upper 16 bits, so the default is a regular file with permissions
  // 0644: 0100644 is 0x81A4, stored as 0x81A40000.
  uint32_t attrs = 0100644u << 16;
  int32_t method = ZIP_CM_STORE;
};

// Leaves the lower 16 bits zero, where the DOS attribute bits go; a case can therefore OR 0x10
// into the result to set both kinds at once.
uint32_t unixMode(uint32_t mode) { return mode << 16; }

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper, not the test
// that called it.
void writeZip(const std::string& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const Entry& e : entries) {
    // The final 0 tells libzip not to free the buffer. It only borrows e.data, so the entries must
    // stay alive until zip_close, which is when the data is read.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    ASSERT_EQ(zip_file_set_external_attributes(za, idx, 0, e.host, e.attrs), 0);
    ASSERT_EQ(zip_set_file_compression(za, idx, e.method, 0), 0);
  }
  // Compression and writing happen here; until this returns there is no finished archive to patch
  // or extract.
  ASSERT_EQ(zip_close(za), 0);
}

bool isDir(const std::string& p) { return std::filesystem::is_directory(p); }

unsigned modeOf(const std::string& p) {
  struct stat st;
  // ~0u has bits outside 07777, so a failed stat cannot be mistaken for a real mode, not even for
  // mode 0.
  if (stat(p.c_str(), &st) != 0) return ~0u;
  // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a setuid bit that
  // survived extraction would show up as a mismatch.
  return st.st_mode & 07777;
}

unsigned currentUmask() {
  // The mask can be read only by setting it, so it is 0 for a moment and put back at once. It
  // belongs to the whole process: no other thread should create files meanwhile.
  mode_t m = umask(0);
  umask(m);
  return m;
}

struct ZipTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Fs> fs = makeFs();
  // Built from dir, as dest is, so dir has to be declared before both.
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
  // A Status holds an error or nothing, so ASSERT_FALSE means success: skipped names do not make
  // the extraction fail.
  ASSERT_FALSE(extractZipFresh(*fs, zipPath, dest, dest));
  EXPECT_EQ(readAll(dest + "/ok.txt"), "ok");
  EXPECT_EQ(readAll(dest + "/talvorn-zip-test-abs.txt"), "abs");
  EXPECT_FALSE(exists("/talvorn-zip-test-abs.txt"));
  // Shows that a/b..c.txt is skipped too, although its dots are harmless: two dots anywhere in
  // these names are enough, and the parent folder is not made either.
  EXPECT_FALSE(exists(dest + "/a"));
  // Searches the whole temp dir rather than dest, because ../evil1.txt and a/../../evil2.txt would
  // both land beside dest.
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
    ASSERT_FALSE(extractZipFresh(*fs, zipPath, dest, dest)) << round;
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
  // The host decides how attrs is read. Unix and OS X entries use the upper half, without setuid
  // (0104755 gives 0755). DOS, NTFS and VFAT entries use the low bits: 0x10 is a folder, 0x01
  // makes a file 0444 and otherwise it is 0666. Entries from the other hosts here are files with
  // mode 0. Links and fifos come out as regular files holding the entry's data.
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
  ASSERT_FALSE(extractZipFresh(*fs, zipPath, dest, dest));
  for (const Case& c : cases) {
    std::string p = dest + "/" + c.entry.name;
    // symlink_status does not follow links, so an extracted symlink would be reported as one and
    // fail the regular-file check below.
    std::filesystem::file_status st = std::filesystem::symlink_status(p);
    if (c.dir) {
      EXPECT_EQ(st.type(), std::filesystem::file_type::directory) << c.entry.name;
      continue;
    }
    ASSERT_EQ(st.type(), std::filesystem::file_type::regular) << c.entry.name;
    EXPECT_EQ(readAll(p), c.entry.data) << c.entry.name;
    // The expected mode passes through the umask as the created file's does: with 022, 0666
    // becomes 0644.
    EXPECT_EQ(modeOf(p), c.mode & ~mask) << c.entry.name;
  }
}

TEST_F(ZipTest, EmptyArchiveCreatesNothing) {
  // Written by hand because libzip leaves no file behind for an archive without entries. This is
  // the bare 22-byte end record, 4 bytes of signature and 18 zeros, which counts zero entries.
  writeFile(zipPath, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  ASSERT_FALSE(extractZipFresh(*fs, zipPath, dest, dest));
  EXPECT_FALSE(exists(dest));
}

TEST_F(ZipTest, UnreadableArchiveWritesNothing) {
  writeFile(zipPath, "<html>not a zip</html>");
  for (const std::string& p : {zipPath, dir / "missing.zip"}) {
    Status err = extractZipFresh(*fs, p, dest, dest);
    ASSERT_TRUE(err) << p;
    EXPECT_NE(err->message().find(p), std::string::npos) << err->message();
    EXPECT_FALSE(exists(dest));
  }
}

// Everything under `root`, as "path" or "path/" for folders, relative and sorted.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  // With an error code instead of exceptions, a missing root gives an empty list, and an error
  // midway ends the walk.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    // A link to a folder gets no slash, since the entry's own type is asked for and not its
    // target's.
    out.push_back(it->symlink_status().type() == std::filesystem::file_type::directory ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the size recorded for `name` (local header and central directory) in a written archive.
void recordSize(const std::string& zipPath, const std::string& name, uint32_t size) {
  std::string bytes = readAll(zipPath);
  for (const std::string& sig : {std::string("PK\x03\x04", 4), std::string("PK\x01\x02", 4)}) {
    // The third signature byte tells the two records apart: 3 is a local header, with the name at
    // offset 30 and the uncompressed size at 22; the central directory has them at 46 and 24.
    size_t nameAt = sig[2] == 3 ? 30 : 46, sizeAt = sig[2] == 3 ? 22 : 24;
    for (size_t at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 4)) {
      // Only name.size() bytes are compared, so an entry whose longer name starts with `name`
      // would be changed as well.
      if (bytes.compare(at + nameAt, name.size(), name) != 0) continue;
      // Little-endian, lowest byte first: 1000 (0x3E8) becomes E8 03 00 00. The checksum and the
      // compressed size keep their values.
      for (int k = 0; k < 4; ++k) bytes[at + sizeAt + k] = static_cast<char>(size >> (8 * k));
    }
  }
  writeFile(zipPath, bytes);
}

// What stood in the destination before a failed extraction, and must stand there after it.
struct Before {
  explicit Before(const std::string& dest) {
    std::filesystem::create_directories(dest + "/keep");
    writeFile(dest + "/a.txt", "older a");
    writeFile(dest + "/keep/mine.txt", "not the archive's");
  }
  // Must stay in the sorted order that the free function tree() returns, as the two lists are
  // compared directly.
  static std::vector<std::string> tree() { return {"a.txt", "keep/", "keep/mine.txt"}; }
};

TEST_F(ZipTest, FailedExtractionLeavesNoneOfItsFiles) {
  const std::string big(200000, 'B');
  const std::vector<Entry> entries = {{"a.txt", "first"},
                                      {"d/", "", kUnix, unixMode(040755)},
                                      {"d/b.txt", big},
                                      {"c.txt", "last"}};
  struct Case {
    const char* name;
    std::function<void()> damage;  // spoils the written archive
    bool deflate;
  };
  auto flip = [&](size_t past) {
    std::string bytes = readAll(zipPath);
    // The first match is the name in the local header; adding its 7 characters reaches the end of
    // the name, and `past` counts from there. Flipping one bit leaves every length intact, so in
    // stored data only the checksum can reveal it.
    bytes[bytes.find("d/b.txt") + 7 + past] ^= 0x01;
    writeFile(zipPath, bytes);
  };
  // The real size of d/b.txt is 200000, so the recorded sizes lie well below it, well above it,
  // one byte above it and at zero.
  const Case cases[] = {
      {"stored data damaged", [&] { flip(100000); }, false},
      {"deflated data damaged", [&] { flip(10); }, true},
      {"stored, recorded shorter than it is", [&] { recordSize(zipPath, "d/b.txt", 1000); }, false},
      {"deflated, recorded shorter than it is", [&] { recordSize(zipPath, "d/b.txt", 1000); }, true},
      {"stored, recorded longer than it is", [&] { recordSize(zipPath, "d/b.txt", 300000); }, false},
      {"deflated, recorded longer than it is", [&] { recordSize(zipPath, "d/b.txt", 200001); }, true},
      {"deflated, recorded empty", [&] { recordSize(zipPath, "d/b.txt", 0); }, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dest);
    Before before(dest);
    std::vector<Entry> list = entries;
    for (Entry& e : list) e.method = c.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    writeZip(zipPath, list);
    c.damage();

    Status err = extractZipFresh(*fs, zipPath, dest + "/fresh", dest);
    ASSERT_TRUE(err) << c.name;
    // rfind with position 0 can match only at the start, so this checks the message's prefix and
    // leaves the reason after it open.
    EXPECT_EQ(err->message().rfind("zip entry d/b.txt: ", 0), 0u) << c.name << ": " << err->message();
    // The list has no "fresh/", so the folder extracted into must be gone as well as its files.
    EXPECT_EQ(tree(dest), Before::tree()) << c.name;
    EXPECT_EQ(readAll(dest + "/a.txt"), "older a") << c.name;
  }
}

TEST_F(ZipTest, FullDiskMidwayLeavesNoneOfItsFiles) {
  writeZip(zipPath, {{"platform-tools/", "", kUnix, unixMode(040755)},
                     {"platform-tools/adb", std::string(300000, 'x'), kUnix, unixMode(0100755), ZIP_CM_DEFLATE},
                     {"platform-tools/NOTICE", "n"}});
  // The files unpack to 300001 bytes, so even the largest room is one byte short: adb would fit
  // whole and NOTICE would not.
  for (size_t room : {size_t{0}, size_t{100000}, size_t{300000}}) {
    std::filesystem::remove_all(dest);
    Before before(dest);
    testing::FullDisk full(*fs, room);
    Status err = extractZipFresh(full, zipPath, dest + "/fresh", dest);
    ASSERT_TRUE(err) << room;
    EXPECT_EQ(err->message(), "write: no space left on device");
    EXPECT_EQ(tree(dest), Before::tree()) << room;
  }
}

// Unpacked into a staging folder, an error names the place as the operator knows it: the
// folder the staging stands for, the failing folder itself when it is a parent of the entry.
TEST_F(ZipTest, ErrorsNameTheStagedPlaceAsShown) {
  for (const std::string& under : {std::string("f/g"), std::string("f/h/i")}) {
    std::filesystem::remove_all(dest);
    // "f" comes first and is written as a file, so the second entry cannot have it as a folder.
    // For f/h/i the error must still name f, not the deeper f/h.
    writeZip(zipPath, {{"f", "a file"}, {under, "under a file"}});
    Status err = extractZipFresh(*fs, zipPath, dest + "/..staged", dest);
    ASSERT_TRUE(err) << under;
    EXPECT_EQ(err->message(), "mkdir " + dest + "/f: Not a directory") << under;
  }
}

TEST_F(ZipTest, EntryOfExactlyItsRecordedSize) {
  // The byte count is checked at both ends: an empty entry and one of a whole number of blocks.
  writeZip(zipPath, {{"empty", ""}, {"blocks", std::string(2 * 65536, 'z'), kUnix, unixMode(0100644), ZIP_CM_DEFLATE}});
  ASSERT_FALSE(extractZipFresh(*fs, zipPath, dest, dest));
  EXPECT_EQ(readAll(dest + "/empty"), "");
  EXPECT_EQ(readAll(dest + "/blocks").size(), 2u * 65536);
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"blocks", "empty"}));
}

TEST_F(ZipTest, LongEntryNamesAreClippedInErrors) {
  const std::string longName(3000, 'n');
  // Names of 3002 and 3011 bytes, so a message under 400 bytes cannot hold either in full. The
  // second has its line break near the start, where clipping the end alone would not remove it.
  for (const std::string& name : {longName + "/x", "line\nbreak/" + longName}) {
    std::filesystem::remove_all(dest);
    writeZip(zipPath, {{name, std::string(5000, 'x'), kUnix, unixMode(0100644), ZIP_CM_DEFLATE}});
    recordSize(zipPath, name, 10);
    Status err = extractZipFresh(*fs, zipPath, dest, dest);
    ASSERT_TRUE(err);
    EXPECT_LT(err->message().size(), 400u) << err->message();
    EXPECT_EQ(err->message().find('\n'), std::string::npos);
    EXPECT_NE(err->message().find("…"), std::string::npos);
  }
}

TEST_F(ZipTest, UnsupportedCompressionMethodCreatesNoTarget) {
  writeZip(zipPath, {{"m.txt", "data"}});
  std::string bytes = readAll(zipPath);
  // The unsigned casts stop a byte of 0x80 or more from being sign-extended over the other byte.
  // For example, 2C 01 reads as 300.
  auto le16 = [&](size_t at) { return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8; };
  auto le32 = [&](size_t at) { return static_cast<size_t>(le16(at)) | static_cast<size_t>(le16(at + 2)) << 16; };
  // The end record is 22 bytes when the archive has no comment, as here; the signature check on
  // the next line confirms the position.
  size_t eocd = bytes.size() - 22;
  ASSERT_EQ(bytes.substr(eocd, 4), std::string("PK\x05\x06", 4));
  size_t central = le32(eocd + 16);
  // Both method fields must read 0 (stored) first: that proves the offsets are right and that
  // changing the low byte alone gives exactly 12.
  ASSERT_EQ(le16(8), 0u);
  ASSERT_EQ(le16(central + 10), 0u);
  bytes[8] = bytes[central + 10] = 12;  // bzip2
  writeFile(zipPath, bytes);

  Status err = extractZipFresh(*fs, zipPath, dest, dest);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("m.txt"), std::string::npos) << err->message();
  EXPECT_FALSE(exists(dest + "/m.txt"));
}

// The archive is read through a window of the file held in memory: entries that straddle its
// edges, reads larger than it (a central directory of thousands of long names) and entries
// read after the window moved past them must all come out byte for byte.
TEST_F(ZipTest, EveryEntryWholeWhateverWindowItFallsIn) {
  // A fixed seed gives the same archive on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    // Random bytes hardly shrink under deflate, so entries take up about as much room in the
    // archive as their data.
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::vector<Entry> entries;
  for (int i = 0; i < 3000; ++i) {
    // Mostly small; every 100th larger than the window, stored so that it stays that large.
    size_t size = i % 100 == 7 ? 300000 + i : static_cast<size_t>(rng() % 700);
    // The number at the end keeps names unique across the ten folders, and the 60 filler letters
    // make the central directory large.
    Entry e{"d" + std::to_string(i % 10) + "/" + std::string(60, 'n') + std::to_string(i), bytes(size)};
    e.method = i % 3 == 0 ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    entries.push_back(std::move(e));
  }
  writeZip(zipPath, entries);
  // Guards the test's premise that the archive is far larger than one window. The 30 large entries
  // alone hold 9043710 bytes, against the 2621440 required.
  ASSERT_GT(std::filesystem::file_size(zipPath), 10u * 256 * 1024);
  Status err = extractZipFresh(*fs, zipPath, dest, dest);
  ASSERT_FALSE(err) << err->message();
  for (const Entry& e : entries) ASSERT_EQ(readAll(dest + "/" + e.name), e.data) << e.name;
}

// The archive is opened and read through the Fs: what the reader cannot open or read is
// said in libzip's words around the system's, and nothing is written.
class ArchiveFaults : public testing::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  bool refuseOpen = false;     // openRead fails as a file without read permission does
  uint64_t failingByte = ~uint64_t{0};  // a readAt that would read this byte fails
  int opened = 0;
  Status openRead(const std::string& p, std::unique_ptr<ReadableFile>& out) override {
    if (refuseOpen) return Error("open " + p + ": Permission denied");
    // Counted before the real open, so a missing archive counts as one attempt, while a refused
    // one has already returned and leaves the count at 0.
    ++opened;
    std::unique_ptr<ReadableFile> inner;
    if (Status err = real_.openRead(p, inner)) return err;
    out = std::make_unique<Faulty>(std::move(inner), failingByte);
    return std::nullopt;
  }

 private:
  struct Faulty : ReadableFile {
    Faulty(std::unique_ptr<ReadableFile> f, uint64_t bad) : inner(std::move(f)), bad(bad) {}
    Status read(char* buf, size_t cap, size_t& got) override { return inner->read(buf, cap, got); }
    Status readAt(uint64_t offset, char* buf, size_t cap, size_t& got) override {
      // True when the byte lies in [offset, offset + cap), written as a subtraction so that the
      // sum cannot overflow. With bad = 700000, a read of 262144 bytes at 524288 fails, as 175712
      // is below the length. The default, the largest uint64_t, is out of reach of ordinary reads.
      if (offset <= bad && bad - offset < cap) return Error("read: Input/output error");
      return inner->readAt(offset, buf, cap, got);
    }
    Status size(uint64_t& out) override { return inner->size(out); }
    std::unique_ptr<ReadableFile> inner;
    uint64_t bad;
  };
};

TEST_F(ZipTest, ArchivesThatCannotBeOpenedOrReadAreNamedAndWriteNothing) {
  // Large stored entries first, so that the central directory lies past the first window.
  std::vector<Entry> entries;
  for (int i = 0; i < 3; ++i) entries.push_back({"e" + std::to_string(i), std::string(300000, 'a' + i)});
  writeZip(zipPath, entries);
  const std::string empty = dir / "empty.zip", html = dir / "html.zip";
  writeFile(empty, "");
  writeFile(html, "<html>not a zip</html>");
  struct Case {
    const char* name;
    std::string zip;
    bool refuseOpen;
    uint64_t failingByte;
    // The whole message is compared. Byte 900100 is past the three entries, which end near 900096,
    // so it hits the central directory. Byte 700000 lies in e2, yet e1 is named: the read that
    // fetches the end of e1 goes far enough ahead to include it.
    std::string want;
  } cases[] = {
      {"missing", dir / "missing.zip", false, ~uint64_t{0}, "open zip " + dir / "missing.zip" + ": No such file"},
      {"empty", empty, false, ~uint64_t{0}, "open zip " + empty + ": Not a zip archive"},
      {"not a zip", html, false, ~uint64_t{0}, "open zip " + html + ": Not a zip archive"},
      {"no read permission", zipPath, true, ~uint64_t{0}, "open zip " + zipPath + ": Can't open file: Permission denied"},
      {"central directory unreadable", zipPath, false, 900100, "open zip " + zipPath + ": read: Input/output error"},
      {"entry unreadable", zipPath, false, 700000, "zip entry e1: read: Input/output error"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dest);
    ArchiveFaults faults(*fs);
    faults.refuseOpen = c.refuseOpen;
    faults.failingByte = c.failingByte;
    Status err = extractZipFresh(faults, c.zip, dest, dest);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message(), c.want) << c.name;
    // In the last case e0 precedes the failing entry, so anything already unpacked must be removed
    // along with the destination.
    EXPECT_FALSE(exists(dest)) << c.name;
    if (!c.refuseOpen) {
      EXPECT_EQ(faults.opened, 1) << c.name;
    }
  }
}

// Reading the archive must not leave the time zone it may set for the read in the
// environment that adb is started with later.
TEST_F(ZipTest, TheEnvironmentsTimeZoneIsAsItWas) {
  const char* before = getenv("TZ");
  // Copied, because the pointer from getenv may not survive the setenv and unsetenv calls below.
  const std::string kept = before != nullptr ? before : "";
  writeZip(zipPath, {{"a.txt", "a"}});
  for (const char* tz : {static_cast<const char*>(nullptr), "Asia/Shanghai"}) {
    if (tz != nullptr)
      setenv("TZ", tz, 1);
    else
      unsetenv("TZ");
    ASSERT_FALSE(extractZipFresh(*fs, zipPath, dest, dest));
    const char* after = getenv("TZ");
    // An unset variable must come back unset, not as an empty string, so the null pointers are
    // compared before the text.
    EXPECT_EQ(after == nullptr, tz == nullptr);
    if (tz != nullptr && after != nullptr) {
      EXPECT_STREQ(after, tz);
    }
  }
  // The environment is shared by the whole process, so the value found at the start is put back
  // for the tests that follow.
  if (before != nullptr)
    setenv("TZ", kept.c_str(), 1);
  else
    unsetenv("TZ");
}

}  // namespace
}  // namespace talvorn
