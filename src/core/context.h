#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sys/system.h"

namespace talvorn {

// The values handed from step to step.
struct Session {
  std::string workDir;  // set before the first step, never changed
  std::string target;   // serial of the chosen phone; written by the device step
  std::string apkPath;  // the APK to install; written by the APK step on success
  int64_t apkVer = 0;   // the manifest's version code; 0 = unknown
  // What the APK step accepted apkPath as: its SHA-256 (lower-case hex) and its signers'
  // certificate digests (empty: it has no signer). Every install checks the file against them.
  std::string apkSha256;
  std::vector<std::string> apkSigners;
  std::vector<std::string> apkOlderSigners;  // the v2 block's beside a v3 one (older phones)
  // The install step left the phone's own copy in place (it was as new or newer): that copy,
  // not ours, is what the owner step would promote.
  bool appKept = false;
  // The APK signers this build accepts (certificate SHA-256, lower-case hex), fixed at build
  // time; empty: any signer, or none.
  std::vector<std::string> pinnedSigners;
  // The work directory's lock, held from the moment it is settled to the end of the run
  // (shared by the copies a batch makes); empty when it could not be had.
  std::shared_ptr<FileLock> workDirLock;
  // The adb a batch settled on once, before its phones (every phone command of the batch
  // runs it); empty: each run looks adb up anew.
  std::string adbProgram;
};

// What every step gets: the operating system and the session.
struct Context {
  System sys;
  Session session;
};

}  // namespace talvorn
