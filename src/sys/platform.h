#pragma once

// What sets the platforms apart beyond the System parts: the one place that asks the
// compiler which platform this is. Code reads it through System::platform, so that a test
// can run the other platform's rules.

namespace talvorn {

struct Platform {
  bool windows = false;  // the Windows program lookup and drive-letter paths
  char pathSep = '/';
  const char* exeSuffix = "";  // ends a program's file name
  // The manifest's key for the adb bundle this platform can run: a Linux build must never
  // fetch the Windows tools.
  const char* platformToolsKey = "";
};

inline constexpr Platform kWindowsPlatform{true, '\\', ".exe", "platform-tools-windows-amd64.zip"};

#if defined(_WIN32)
inline constexpr Platform kHostPlatform = kWindowsPlatform;
#elif defined(__APPLE__) && defined(__aarch64__)
inline constexpr Platform kHostPlatform{false, '/', "", "platform-tools-darwin-arm64.zip"};
#elif defined(__APPLE__)
inline constexpr Platform kHostPlatform{false, '/', "", "platform-tools-darwin-amd64.zip"};
#elif defined(__aarch64__)
inline constexpr Platform kHostPlatform{false, '/', "", "platform-tools-linux-arm64.zip"};
#else
inline constexpr Platform kHostPlatform{false, '/', "", "platform-tools-linux-amd64.zip"};
#endif

}  // namespace talvorn
