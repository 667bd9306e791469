// win_probe <command> ...: drives one Windows System part and prints what it saw as JSON
// (through the real Console, so the output also tests UTF-8 text to a pipe).
//   adbpath <workDir>            what adbPath chooses with that work directory
//   bundle <zip> <workDir>       replaces workDir's platform-tools from the zip, then does what
//                                the next start does: {"error"}
//   run <request.json>           {"program", "args", "capture": "stdout"|"both"|"apart", "peek": file,
//                                 "timeout_ms": n}
//                                -> the result; with "peek", the probe first opens the file
//                                through an inheritable handle and names it to the fake adb
//                                in FAKE_ADB_PEEK (a child must not get it)
//   endprocess <pid>             whether that process was still running; it is ended
//   fs <dir>                     file-system cases in an empty directory -> named outcomes
//   unzip <zip> <workDir>        installBundle alone (no recovery after it) -> {"error": message or null}
//   sha256                       digests of three standard test vectors
//   apk <file>...                inspectApk of each file -> {file: {"error", "scheme",
//                                "signers", "olderSigners", "sha256"}}
//   write <hex>                  writes the bytes to the console
//   readlines                    every line read from standard input until it ends
//   admin                        whether the process counts as administrator
//   console <out.json> [share]   what the Console says of its window and streams, written to a
//                                file (standard output may be a console); with "share", of a
//                                second win_probe started in the same console
//   ports [port]                 who the TCP table says listens on the port; without one, on
//                                a loopback port this probe listens on itself
//   lock <dir>                   the work directory's lock over what may stand at its path:
//                                a longer old id, a folder, a file link, a junction
//   links <dir>                  removals over links and junctions -> what they left
//   share <dir>                  what others may do with a file while our handle is open
//   loadlib <name>               LoadLibraryW(name) with the default search -> {"loaded"}
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adb/adb.h"
#include "adb/provision.h"
#include "core/sha256.h"
#include "core/text.h"
#include "distribution/apk_signature.h"
#include "distribution/zip.h"
#include "sys/real.h"
#include "sys/windows/elevate_windows.h"
#include "sys/windows/win_util.h"

using nlohmann::json;
using namespace talvorn;

namespace {

using win::Handle;

Console& console() {
  static std::unique_ptr<Console> c = makeConsole();
  return *c;
}

int print(const json& j) {
  console().write(j.dump() + "\n");
  return 0;
}

json outcome(const Status& s) { return s ? json(s->message()) : json(nullptr); }

std::string readAll(Fs& fs, const std::string& path) {
  std::unique_ptr<ReadableFile> f;
  if (fs.openRead(path, f)) return "<open failed>";
  std::string out;
  char buf[4096];
  size_t got = 0;
  while (!f->read(buf, sizeof buf, got) && got > 0) out.append(buf, got);
  return out;
}

Status writeFile(Fs& fs, const std::string& path, unsigned perm, const std::string& data) {
  std::unique_ptr<WritableFile> f;
  if (Status err = fs.createFile(path, perm, false, CreateMode::Truncate, f)) return err;
  return f->write(data);
}

bool readOnly(const std::string& path) {
  DWORD a = GetFileAttributesW(win::wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

const char* stateName(PathState s) {
  switch (s) {
    case PathState::Exists: return "exists";
    case PathState::Missing: return "missing";
    case PathState::Failed: return "failed";
  }
  return "?";
}

int fsCases(const std::string& dir) {
  auto fs = makeFs();
  json r;
  std::string deep = dir + "\\a\\b\\c";
  r["mkdirs"] = outcome(fs->createDirectories(deep));
  r["mkdirsAgain"] = outcome(fs->createDirectories(deep + "\\"));
  r["deepIsDir"] = fs->stat(deep).isDir;

  std::string target = dir + "\\target.bin", tmp = dir + "\\target.bin.tmp";
  writeFile(*fs, target, 0666, "old");
  writeFile(*fs, tmp, 0666, "new");
  r["renameOverExisting"] = outcome(fs->rename(tmp, target));
  r["renamedContent"] = readAll(*fs, target);
  r["tmpAfterRename"] = stateName(fs->stat(tmp).state);

  std::string ro = dir + "\\readonly.txt";
  r["createReadOnly"] = outcome(writeFile(*fs, ro, 0444, "data"));
  r["readOnlyContent"] = readAll(*fs, ro);
  r["readOnlyAttr"] = readOnly(ro);
  r["rewriteReadOnly"] = outcome(writeFile(*fs, ro, 0644, "again")).is_string();

  std::string rw = dir + "\\writable.txt";
  writeFile(*fs, rw, 0644, "long old content");
  r["truncateWithReadOnlyPerm"] = outcome(writeFile(*fs, rw, 0444, "short"));
  r["truncatedContent"] = readAll(*fs, rw);
  r["existingKeepsWritable"] = !readOnly(rw);

  r["statMissing"] = stateName(fs->stat(dir + "\\nothing").state);
  r["statMissingParent"] = stateName(fs->stat(dir + "\\nothing\\below").state);
  r["statFileIsRegular"] = fs->stat(target).isRegular;
  r["mkdirOverFile"] = outcome(fs->createDirectories(target + "\\sub")).is_string();
  std::unique_ptr<WritableFile> none;
  r["createInMissingDir"] =
      outcome(fs->createFile(dir + "\\nothing\\x", 0666, true, CreateMode::Truncate, none)).is_string();

  // The download's temporary file: created only where nothing stands.
  std::string fresh = dir + "\\fresh.tmp";
  r["exclusiveNew"] = outcome(fs->createFile(fresh, 0666, true, CreateMode::Exclusive, none));
  none.reset();
  r["exclusiveOverExisting"] = outcome(fs->createFile(rw, 0666, true, CreateMode::Exclusive, none)).is_string();
  r["exclusiveLeftItAlone"] = readAll(*fs, rw);

  // What extraction checks before it moves files into place, and how it clears up.
  r["writableMissing"] = outcome(fs->checkWritable(dir + "\\nothing"));
  r["writableFile"] = outcome(fs->checkWritable(rw));
  r["writableDir"] = outcome(fs->checkWritable(dir + "\\a")).is_string();
  r["writableReadOnly"] = outcome(fs->checkWritable(ro)).is_string();
  fs->createDirectories(dir + "\\tree\\sub");
  writeFile(*fs, dir + "\\tree\\sub\\ro", 0444, "x");
  writeFile(*fs, dir + "\\tree\\f", 0666, "y");
  r["removeTree"] = outcome(fs->removeTree(dir + "\\tree"));
  r["afterRemoveTree"] = stateName(fs->statLink(dir + "\\tree").state);
  r["removeTreeMissing"] = outcome(fs->removeTree(dir + "\\tree"));

  std::string cn = dir + "\\中文 目录\\文件.txt";
  r["mkdirsChinese"] = outcome(fs->createDirectories(dir + "\\中文 目录"));
  r["writeChinese"] = outcome(writeFile(*fs, cn, 0666, "内容"));
  r["readChinese"] = readAll(*fs, cn);

  r["remove"] = outcome(fs->removeFile(target));
  r["afterRemove"] = stateName(fs->stat(target).state);
  r["removeMissing"] = outcome(fs->removeFile(target)).is_string();

  // The legacy work directory is moved into place by a directory rename.
  fs->createDirectories(dir + "\\legacy\\inner");
  writeFile(*fs, dir + "\\legacy\\inner\\f", 0666, "kept");
  r["renameDir"] = outcome(fs->rename(dir + "\\legacy", dir + "\\moved"));
  r["movedContent"] = readAll(*fs, dir + "\\moved\\inner\\f");
  return print(r);
}

int runRequest(const std::string& requestPath) {
  std::ifstream in(requestPath, std::ios::binary);
  json request = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  Handle peek;
  if (request.contains("peek")) {
    std::string file = request["peek"].get<std::string>();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    *peek.out() = CreateFileW(win::wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    if (!peek.valid()) return 3;
    std::string value = std::to_string(reinterpret_cast<uintptr_t>(peek.get())) + "|" + file;
    SetEnvironmentVariableW(L"FAKE_ADB_PEEK", win::wide(value).c_str());
  }
  auto processes = makeProcesses();
  const std::string captureName = request.value("capture", "stdout");
  Capture capture = captureName == "both"    ? Capture::StdoutAndStderr
                    : captureName == "apart" ? Capture::Apart
                                             : Capture::Stdout;
  RunOptions options{std::chrono::milliseconds(request.value("timeout_ms", 0))};
  ProcessResult res = processes->run(request.at("program").get<std::string>(),
                                     request.value("args", std::vector<std::string>{}), capture, options);
  return print({{"started", res.started},
                {"startError", res.startError},
                {"exitCode", res.exitCode},
                {"output", res.output},
                {"errorOutput", res.errorOutput},
                {"timedOut", res.timedOut},
                {"truncated", res.truncated}});
}

int endProcess(const std::string& pid) {
  Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(pid)));
  bool alive = process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
  if (alive) TerminateProcess(process.get(), 1);
  return print({{"alive", alive}});
}

int apkFacts(const std::vector<std::string>& files) {
  auto fs = makeFs();
  json r = json::object();
  for (const std::string& f : files) {
    ApkFacts facts;
    Status err = inspectApk(*fs, f, facts);
    r[f] = {{"error", outcome(err)}, {"scheme", facts.scheme}, {"signers", facts.signers},
            {"olderSigners", facts.olderSigners}, {"sha256", facts.sha256}};
  }
  return print(r);
}

int sha256Vectors() {
  auto hex = [](std::string_view data, size_t chunk) {
    Sha256 h;
    while (!data.empty()) {
      size_t n = std::min(chunk, data.size());
      h.update(data.substr(0, n));
      data.remove_prefix(n);
    }
    return h.hexDigest();
  };
  std::string million(1000000, 'a');
  return print({{"empty", hex("", 1)}, {"abc", hex("abc", 1)}, {"millionA", hex(million, 4099)}});
}

int writeHex(const std::string& hexText) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hexText.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16));
  console().write(bytes);
  return 0;
}

int readLines() {
  json lines = json::array();
  while (std::optional<std::string> line = console().readLine()) lines.push_back(*line);
  return print(lines);
}

int consoleFacts(const std::string& outPath, bool share) {
  if (share) {
    // A child that inherits this console, as a program started from cmd does.
    std::wstring self(MAX_PATH, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
    std::wstring cmdLine = L"win_probe console \"" + win::wide(outPath) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self.c_str(), cmdLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
      return 1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
  }
  Console& c = console();
  std::ofstream out(outPath, std::ios::binary);
  out << json({{"ownsWindow", c.ownsWindow()}, {"interactive", c.interactive()},
               {"inputInteractive", c.inputInteractive()}}).dump();
  return out ? 0 : 1;
}

json holderJson(const std::optional<PortHolder>& h) {
  if (!h) return nullptr;
  return {{"pid", h->pid}, {"name", h->name}, {"path", h->path}};
}

int portHolder(const std::vector<std::string>& args) {
  std::unique_ptr<Ports> ports = makePorts();
  if (args.size() == 2) {
    std::optional<int64_t> port = parseInt64(args[1]);
    if (!port || *port < 1 || *port > 65535) return 2;
    return print({{"holder", holderJson(ports->listenerOf(static_cast<uint16_t>(*port)))}});
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s, 1) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  const int port = ntohs(addr.sin_port);
  std::optional<PortHolder> holder = ports->listenerOf(static_cast<uint16_t>(port));
  closesocket(s);
  return print({{"port", port}, {"self", GetCurrentProcessId()}, {"holder", holderJson(holder)}});
}

// A junction (mount point) at the empty folder `link` to the folder `target`, through
// FSCTL_SET_REPARSE_POINT as mklink /J makes one. False when the system refuses it.
bool makeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(win::wide(link).c_str(), nullptr)) return false;
  const std::wstring substitute = L"\\??\\" + win::wide(target);
  const std::wstring printed = win::wide(target);
  const size_t subBytes = substitute.size() * sizeof(wchar_t), printBytes = printed.size() * sizeof(wchar_t);
  // The mount-point form of REPARSE_DATA_BUFFER, which MinGW-w64 keeps in its DDK headers.
  std::vector<char> buf(8 + 8 + subBytes + printBytes + 2 * sizeof(wchar_t), 0);
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = static_cast<char>(v & 0xff);
    buf[at + 1] = static_cast<char>((v >> 8) & 0xff);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);  // the data after the header
  put16(8, 0);
  put16(10, subBytes);
  put16(12, subBytes + sizeof(wchar_t));
  put16(14, printBytes);
  memcpy(buf.data() + 16, substitute.data(), subBytes);
  memcpy(buf.data() + 16 + subBytes + sizeof(wchar_t), printed.data(), printBytes);
  Handle dir(CreateFileW(win::wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  DWORD got = 0;
  return dir.valid() && DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, buf.data(),
                                        static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr);
}

// A file link; false when the system refuses one (no privilege, or not supported).
bool makeFileLink(const std::string& link, const std::string& target) {
  return CreateSymbolicLinkW(win::wide(link).c_str(), win::wide(target).c_str(), 0) != 0;
}

bool isReparsePoint(const std::string& path) {
  DWORD a = GetFileAttributesW(win::wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The content of a file another handle holds open for writing (the lock file's).
std::string readShared(const std::string& path) {
  Handle h(CreateFileW(win::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, 0, nullptr));
  char buf[256];
  DWORD n = 0;
  if (!h.valid() || !ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return "<open failed>";
  return std::string(buf, n);
}

json lockJson(const LockAttempt& a) {
  return {{"held", a.lock != nullptr}, {"busy", a.busy}, {"holder", a.holder},
          {"notRegular", a.notRegular}, {"error", outcome(a.error)}};
}

int lockCases(const std::string& dir) {
  auto fs = makeFs();
  json r;
  r["pid"] = std::to_string(GetCurrentProcessId()) + "\n";
  // An earlier run's longer id: ours replaces it whole.
  std::string longer = dir + "\\longer.lock";
  writeFile(*fs, longer, 0666, "1234567890123\n");
  LockAttempt held = fs->lockFile(longer);
  r["longer"] = lockJson(held);
  r["longerContent"] = readShared(longer);
  r["longerAgain"] = lockJson(fs->lockFile(longer));

  std::string folder = dir + "\\folder.lock";
  fs->createDirectories(folder);
  r["folder"] = lockJson(fs->lockFile(folder));

  std::string target = dir + "\\target.txt";
  writeFile(*fs, target, 0666, "kept");
  fs->createDirectories(dir + "\\target-dir");
  std::string fileLink = dir + "\\filelink.lock", junction = dir + "\\junction.lock";
  r["fileLinkMade"] = makeFileLink(fileLink, target) && isReparsePoint(fileLink);
  if (r["fileLinkMade"]) r["fileLink"] = lockJson(fs->lockFile(fileLink));
  r["junctionMade"] = makeJunction(junction, dir + "\\target-dir") && isReparsePoint(junction);
  if (r["junctionMade"]) r["junction"] = lockJson(fs->lockFile(junction));
  r["targetContent"] = readAll(*fs, target);
  return print(r);
}

int linkCases(const std::string& dir) {
  auto fs = makeFs();
  json r;
  // Outside the trees: what a link inside one points to, which must survive every removal.
  fs->createDirectories(dir + "\\keep\\inner");
  writeFile(*fs, dir + "\\keep\\inner\\file.txt", 0666, "kept");
  writeFile(*fs, dir + "\\keep.txt", 0666, "kept");
  auto kept = [&] {
    return readAll(*fs, dir + "\\keep\\inner\\file.txt") == "kept" && readAll(*fs, dir + "\\keep.txt") == "kept";
  };
  fs->createDirectories(dir + "\\tree\\sub");
  r["junctionMade"] = makeJunction(dir + "\\tree\\sub\\junction", dir + "\\keep") &&
                      isReparsePoint(dir + "\\tree\\sub\\junction");
  r["fileLinkMade"] = makeFileLink(dir + "\\tree\\link.txt", dir + "\\keep.txt") &&
                      isReparsePoint(dir + "\\tree\\link.txt");
  r["throughJunction"] = readAll(*fs, dir + "\\tree\\sub\\junction\\inner\\file.txt");
  r["removeTree"] = outcome(fs->removeTree(dir + "\\tree"));
  r["treeGone"] = fs->statLink(dir + "\\tree").state == PathState::Missing;
  r["keptAfterTree"] = kept();

  // A junction or file link removed on its own, and a junction at the top of a removal: each
  // gone, what it points to kept. A case the system cannot make says "not made".
  struct Case {
    const char* key;
    std::string path;
    bool junction, tree;
  } cases[] = {{"removeTreeOfJunction", dir + "\\top", true, true},
               {"removeFileOfJunction", dir + "\\single", true, false},
               {"removeFileOfLink", dir + "\\single.txt", false, false}};
  bool gone = true;
  for (const Case& c : cases) {
    bool made = (c.junction ? makeJunction(c.path, dir + "\\keep") : makeFileLink(c.path, dir + "\\keep.txt")) &&
                isReparsePoint(c.path);
    if (!made) {
      RemoveDirectoryW(win::wide(c.path).c_str());  // the folder a failed junction leaves
      r[c.key] = "not made";
      continue;
    }
    r[c.key] = outcome(c.tree ? fs->removeTree(c.path) : fs->removeFile(c.path));
    gone = gone && fs->statLink(c.path).state == PathState::Missing;
  }
  r["linksGone"] = gone;
  r["keptAfterLinks"] = kept();
  // A plain folder is no file.
  r["removeFileOfFolder"] = outcome(fs->removeFile(dir + "\\keep")).is_string();
  return print(r);
}

// What a second program may do with `path` now: each attempt's outcome, true when it worked.
json othersMay(const std::string& path, const std::string& dir) {
  std::wstring w = win::wide(path);
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  json r;
  Handle writer(CreateFileW(w.c_str(), GENERIC_WRITE, all, nullptr, OPEN_EXISTING, 0, nullptr));
  r["write"] = writer.valid();
  writer.reset();
  // As adb reads the APK it installs (the C runtime's _wopen shares reading and writing).
  Handle reader(CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  r["read"] = reader.valid();
  reader.reset();
  std::wstring other = win::wide(dir + "\\other.bin"), aside = win::wide(dir + "\\aside.bin");
  HANDLE o = CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (o != INVALID_HANDLE_VALUE) CloseHandle(o);
  r["replace"] = MoveFileExW(other.c_str(), w.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  DeleteFileW(other.c_str());
  r["rename"] = MoveFileExW(w.c_str(), aside.c_str(), 0) != 0;
  if (r["rename"]) MoveFileExW(aside.c_str(), w.c_str(), 0);
  r["delete"] = DeleteFileW(w.c_str()) != 0;
  return r;
}

int shareCases(const std::string& dir) {
  auto fs = makeFs();
  json r;
  // The download's temporary file while it is written.
  std::string tmp = dir + "\\download.tmp";
  {
    std::unique_ptr<WritableFile> f;
    r["create"] = outcome(fs->createFile(tmp, 0666, true, CreateMode::Exclusive, f));
    r["whileWritten"] = othersMay(tmp, dir);
  }
  // The APK while our read handle is open (adb installing it), then after it is closed.
  std::string apk = dir + "\\talvorn.apk";
  writeFile(*fs, apk, 0666, "apk");
  {
    std::unique_ptr<ReadableFile> f;
    r["open"] = outcome(fs->openRead(apk, f));
    r["whileRead"] = othersMay(apk, dir);
    r["contentWhileRead"] = readAll(*fs, apk);
  }
  r["afterClose"] = othersMay(apk, dir);
  return print(r);
}

int loadLibrary(const std::string& name) {
  HMODULE m = LoadLibraryW(win::wide(name).c_str());
  return print({{"loaded", m != nullptr}});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  const std::string& cmd = args[0];
  if (cmd == "adbpath" && args.size() == 2) {
    RealSystem real;
    Context ctx{real.system(), Session{}};
    ctx.session.workDir = args[1];
    return print({{"adb", adbPath(ctx)}});
  }
  if (cmd == "run" && args.size() == 2) return runRequest(args[1]);
  if (cmd == "endprocess" && args.size() == 2) return endProcess(args[1]);
  if (cmd == "fs" && args.size() == 2) return fsCases(args[1]);
  if (cmd == "bundle" && args.size() == 3) {
    auto fs = makeFs();
    Status err = installBundle(*fs, args[1], args[2]);
    recoverBundle(*fs, args[2]);  // what the next start does
    return print({{"error", outcome(err)}});
  }
  if (cmd == "unzip" && args.size() == 3) return print({{"error", outcome(installBundle(*makeFs(), args[1], args[2]))}});
  if (cmd == "sha256") return sha256Vectors();
  if (cmd == "apk" && args.size() >= 2) return apkFacts(std::vector<std::string>(args.begin() + 1, args.end()));
  if (cmd == "write" && args.size() == 2) return writeHex(args[1]);
  if (cmd == "readlines") return readLines();
  if (cmd == "admin") return print({{"admin", isAdmin()}});
  if (cmd == "ports" && args.size() <= 2) return portHolder(args);
  if (cmd == "lock" && args.size() == 2) return lockCases(args[1]);
  if (cmd == "links" && args.size() == 2) return linkCases(args[1]);
  if (cmd == "share" && args.size() == 2) return shareCases(args[1]);
  if (cmd == "loadlib" && args.size() == 2) return loadLibrary(args[1]);
  if (cmd == "console" && (args.size() == 2 || (args.size() == 3 && args[2] == "share")))
    return consoleFacts(args[1], args.size() == 3);
  return 2;
}
