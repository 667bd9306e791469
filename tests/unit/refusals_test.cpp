#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "adb/refusals.h"
#include "sys/port_table.h"
#include "sys/real.h"

namespace talvorn {
namespace {

// Imitates adb's Windows line ends. Input must have bare LF, since an existing CR LF would come
// out as CR CR LF.
std::string withCrLf(std::string text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// One sample text with the kind that diagnoseRefusal has to find in it.
struct Known {
  std::string text;  // as adb hands it over, LF line ends
  Refusal kind;
};

// Every text operators meet, in the shapes adb and the phones give it.
std::vector<Known> knownTexts() {
  // Some codes appear both bare and with an explanation after the colon, as
  // INSTALL_FAILED_USER_RESTRICTED does; both forms must give the same kind, so the explanation
  // cannot be required for a match.
  std::vector<Known> all;
  // adb install: three generations of adb's prefix, and pm's own line (pushed install).
  const std::pair<std::string, Refusal> codes[] = {
      {"INSTALL_FAILED_USER_RESTRICTED: Install canceled by user", Refusal::InstallUserRestricted},
      {"INSTALL_FAILED_USER_RESTRICTED", Refusal::InstallUserRestricted},
      {"INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package com.talvorn.guard signatures do not match "
       "previously installed version; ignoring!", Refusal::InstallSignature},
      {"INSTALL_FAILED_VERSION_DOWNGRADE", Refusal::InstallDowngrade},
      {"INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: Update version code 214 is older "
       "than current 215", Refusal::InstallDowngrade},
      {"INSTALL_FAILED_ABORTED: User rejected permissions", Refusal::InstallAborted},
      {"INSTALL_PARSE_FAILED_NO_CERTIFICATES: Failed to collect certificates from /data/app/vmdl.tmp/base.apk",
       Refusal::InstallNoCertificates},
      {"INSTALL_FAILED_INSUFFICIENT_STORAGE", Refusal::InstallStorage},
      {"INSTALL_FAILED_VERIFICATION_FAILURE", Refusal::InstallVerification},
      {"INSTALL_FAILED_TEST_ONLY: installPackageLI", Refusal::InstallUnsuitable},
      {"INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #34 (current version is #29)",
       Refusal::InstallUnsuitable},
      {"INSTALL_FAILED_NO_MATCHING_ABIS: Failed to extract native libraries, res=-113",
       Refusal::InstallUnsuitable},
      {"INSTALL_FAILED_CONFLICTING_PROVIDER: Scanning Failed.: Can't install because provider name "
       "com.x.files (in package com.talvorn.guard) is already used by com.other", Refusal::InstallConflict},
      {"INSTALL_FAILED_DUPLICATE_PERMISSION: Package com.talvorn.guard attempting to redeclare "
       "permission com.x.P already owned by com.other", Refusal::InstallConflict},
  };
  // Every code is wrapped in three adb prefixes and in pm's own form, so the 14 codes give 56
  // texts. A new code added to the table gets all four forms by itself.
  for (const auto& [code, kind] : codes) {
    for (const char* prefix : {"Failed to install /w/talvorn.apk: ", "adb: failed to install /w/talvorn.apk: ",
                               "adb.exe: failed to install C:\\w\\talvorn.apk: "})
      all.push_back({"Performing Streamed Install\n" + std::string(prefix) + "Failure [" + code + "]\n", kind});
    // Here the failure line starts with "Failure [", with no file name or adb prefix ahead of it.
    all.push_back({"\tpkg: /data/local/tmp/talvorn.apk\nFailure [" + code + "]\n", kind});
  }

  // dpm set-device-owner: Android 7-11 (no final period, a stack trace) and 12+.
  const std::tuple<std::string, std::string, Refusal> owner[] = {
      {"IllegalStateException", "Not allowed to set the device owner because there are already some accounts on the device",
       Refusal::OwnerAccounts},
      {"IllegalStateException", "Can't set package ComponentInfo{com.talvorn.guard/com.talvorn.guard.GuardAdmin} as device owner",
       Refusal::OwnerAccounts},
      {"IllegalStateException", "Not allowed to set the device owner because there are already several users on the device",
       Refusal::OwnerUsers},
      {"IllegalStateException", "Trying to set the device owner, but device owner is already set", Refusal::OwnerAlreadySet},
      {"IllegalStateException",
       "Trying to set the device owner (ComponentInfo{com.talvorn.guard/com.talvorn.guard.GuardAdmin}), but device owner "
       "(ComponentInfo{com.example.mdm/com.example.mdm.Admin}) is already set",
       Refusal::OwnerAlreadySet},
      {"IllegalStateException", "Trying to set the device owner, but the user already has a profile owner",
       Refusal::OwnerProfileOwner},
      {"SecurityException", "Neither user 2000 nor current process has android.permission.MANAGE_DEVICE_ADMINS",
       Refusal::OwnerShellNotAllowed},
      {"SecurityException", "Calling identity is not authorized", Refusal::OwnerShellNotAllowed},
      {"IllegalStateException", "Unexpected @ProvisioningPreCondition 99", Refusal::OwnerPrecondition},
      {"IllegalArgumentException", "Unknown admin: ComponentInfo{com.talvorn.guard/com.talvorn.guard.GuardAdmin}",
       Refusal::OwnerUnknownAdmin},
  };
  // Each message is wrapped twice. The first form starts with the exception and has no final
  // period; the second has a heading line before it and a period after it. A match therefore
  // cannot depend on the first line or on how the message ends.
  for (const auto& [exception, message, kind] : owner) {
    all.push_back({"java.lang." + exception + ": " + message +
                       "\n\tat android.os.Parcel.readException(Parcel.java:1693)\n"
                       "\tat com.android.commands.dpm.Dpm.runSetDeviceOwner(Dpm.java:193)\n",
                   kind});
    all.push_back({"Exception occurred while executing 'set-device-owner':\njava.lang." + exception + ": " + message +
                       ".\n\tat com.android.server.devicepolicy.DevicePolicyManagerService.enforceCanSetDeviceOwnerLocked"
                       "(DevicePolicyManagerService.java:8702)\n",
                   kind});
  }

  // adb itself, as adb 29 to 35 and the old "error:" generation print it, on Linux and Windows.
  const std::pair<std::string, Refusal> adb[] = {
      {"adb server version (32) doesn't match this client (41); killing...\n* failed to start daemon\n"
       "adb: cannot connect to daemon\n", Refusal::ServerConflict},
      {"adb server version (40) doesn't match this client (39); killing...\n", Refusal::ServerConflict},
      {"* daemon not running; starting now at tcp:5037\nadb: could not install *smartsocket* listener: cannot bind to "
       "127.0.0.1:5037: Address already in use (98)\n", Refusal::ServerConflict},
      {"error: could not install *smartsocket* listener: cannot bind to 127.0.0.1:5037: "
       "通常每个套接字地址(协议/网络地址/端口)只允许使用一次。 (10048)\n", Refusal::ServerConflict},
      {"* failed to start daemon\n", Refusal::ServerConflict},
      {"adb.exe: failed to start daemon\n", Refusal::ServerConflict},
      {"error: cannot connect to daemon\n", Refusal::ServerConflict},
      {"adb: cannot connect to daemon at tcp:5037: Connection refused\n", Refusal::ServerConflict},
      {"ADB server didn't ACK\n* failed to start daemon *\n", Refusal::ServerConflict},
      {"adb: protocol fault (couldn't read status): Connection reset by peer\n", Refusal::ServerDropped},
      {"error: protocol fault (no status)\n", Refusal::ServerDropped},
      {"adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb kill-server' if that seems "
       "wrong.\nOtherwise check for a confirmation dialog on your device.\n", Refusal::DeviceUnauthorized},
      {"error: device unauthorized.\n", Refusal::DeviceUnauthorized},
      {"adb: error: failed to get feature set: device unauthorized.\n", Refusal::DeviceUnauthorized},
      {"adb: device offline\n", Refusal::DeviceOffline},
      {"adb: error: failed to get feature set: device offline\n", Refusal::DeviceOffline},
      {"adb.exe: more than one device/emulator\n", Refusal::MoreThanOneDevice},
      {"error: more than one device/emulator\n", Refusal::MoreThanOneDevice},
      {"adb: device 'R58M12ABCDE' not found\n", Refusal::DeviceGone},
      {"adb: error: failed to get feature set: device 'R58M12ABCDE' not found\n", Refusal::DeviceGone},
      {"error: no devices/emulators found\n", Refusal::DeviceGone},
      {"adb: insufficient permissions for device: user in plugdev group; are your udev rules wrong?\n"
       "See [http://developer.android.com/tools/device.html] for more information\n", Refusal::NoUsbPermission},
      {"error: insufficient permissions for device\n", Refusal::NoUsbPermission},
      {"R58M12ABCDE\tno permissions (user in plugdev group; are your udev rules wrong?); see "
       "[http://developer.android.com/tools/device.html]\n", Refusal::NoUsbPermission},
  };
  // These go in as they stand because their prefixes are already spelled out. The two listener
  // errors show why the system's wording is a poor key: one says "Address already in use", the
  // other says it in Chinese, and both must give ServerConflict.
  for (const auto& [text, kind] : adb) all.push_back({text, kind});
  return all;
}

TEST(Refusals, EveryKnownTextInEveryShape) {
  for (const Known& k : knownTexts()) {
    // CR LF must not change the result, so every sample is tried with both line ends.
    for (const std::string& text : {k.text, withCrLf(k.text)}) {
      // The text is put on one stream at a time, with the other empty. Which stream carries a
      // refusal must make no difference to its kind.
      std::optional<Diagnosis> onErr = diagnoseRefusal("", text);
      std::optional<Diagnosis> onOut = diagnoseRefusal(text, "");
      // Stops the test here, because the checks below dereference both results.
      ASSERT_TRUE(onErr && onOut) << text;
      EXPECT_EQ(onErr->kind, k.kind) << text;
      EXPECT_EQ(onOut->kind, k.kind) << text;
      // Every diagnosis can be shown: a cause, a fix and a short cause, each on one line.
      for (const std::string* line : {&onErr->cause, &onErr->action, &onErr->brief}) {
        EXPECT_FALSE(line->empty()) << text;
        EXPECT_EQ(line->find('\n'), std::string::npos) << text;
      }
      // The flag is set for the two server kinds and must stay false for every other kind,
      // including the device and USB ones that adb reports itself.
      EXPECT_EQ(onErr->aboutPort, k.kind == Refusal::ServerConflict || k.kind == Refusal::ServerDropped);
    }
  }
}

TEST(Refusals, UnknownTextsAddNothing) {
  // Near misses matter most here: a new INSTALL_FAILED code has no catch-all kind, a lower-case
  // code does not match, and the words offline and unauthorized in a device list are states of
  // listed phones, not refusals.
  for (std::string_view text :
       {"", "Success: Device owner set to package com.talvorn.guard\n", "Performing Streamed Install\nSuccess\n",
        "adb: failed to install /w/talvorn.apk: Failure [INSTALL_FAILED_SOMETHING_NEW: later]\n",
        "java.lang.NullPointerException: Attempt to invoke virtual method on a null object reference\n",
        "adb: error: failed to get feature set: closed\n", "Failure [install_failed_aborted]\n", "/system/bin/sh: dpm: not found\n",
        "List of devices attached\nR1\tdevice\nR2\toffline\nR3\tunauthorized\n"}) {
    EXPECT_FALSE(diagnoseRefusal(text, "")) << text;
    EXPECT_FALSE(diagnoseRefusal("", text)) << text;
  }
}

TEST(Refusals, OwnerRefusalQuotesThePhonesFirstMessageOnOneLine) {
  const std::string longTail(300, 'x');
  // The detail is the first exception's message without its class name, line end or stack trace;
  // the later "Caused by" text is ignored. A final period stays if the phone sent one. Long
  // messages are cut to 120 characters plus "…": the fixed words take 35, so 85 of the 300 x
  // remain.
  struct Case {
    std::string errorOutput;
    std::string detail;
  } cases[] = {
      {"Exception occurred while executing 'set-device-owner':\r\njava.lang.IllegalStateException: Not allowed to set "
       "the device owner because there are already some accounts on the device.\r\n\tat x.y(Z.java:1)\r\n"
       "Caused by: java.lang.RuntimeException: second\r\n",
       "Not allowed to set the device owner because there are already some accounts on the device."},
      {"java.lang.IllegalStateException: Unexpected @ProvisioningPreCondition 99\n",
       "Unexpected @ProvisioningPreCondition 99"},
      {"java.lang.SecurityException: Calling identity is not authorized " + longTail + "\n",
       "Calling identity is not authorized " + std::string(120 - 35, 'x') + "…"},
  };
  for (const Case& c : cases) {
    std::optional<Diagnosis> d = diagnoseRefusal("", c.errorOutput);
    ASSERT_TRUE(d) << c.errorOutput;
    EXPECT_EQ(d->detail, c.detail);
    // Two lines are expected, and the quoted detail has to be in the first.
    std::vector<std::string> lines = diagnosisLines(*d);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(c.detail), std::string::npos) << lines[0];
  }
  // adb's own refusals carry their text elsewhere (the failure line); nothing is quoted.
  EXPECT_EQ(diagnoseRefusal("", "adb: device offline\n")->detail, "");
}

TEST(Refusals, PhoneRefusalWinsOverServerNotesOfTheSameRun) {
  // The streams disagree: standard output holds the phone's install refusal, standard error a
  // version mismatch that would by itself be ServerConflict. The daemon did start and the install
  // got as far as the phone, so the phone's answer is the one to explain.
  std::optional<Diagnosis> d = diagnoseRefusal(
      "adb: failed to install /w/talvorn.apk: Failure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]\n",
      "adb server version (32) doesn't match this client (41); killing...\n* daemon started successfully\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, Refusal::InstallUserRestricted);
}

TEST(Refusals, CurrentOwnerFromTheRefusal) {
  // Two components stand in this text, that of the attempt and that of the current owner. The
  // result comes without its ComponentInfo{} wrapper.
  EXPECT_EQ(currentOwnerIn("java.lang.IllegalStateException: Trying to set the device owner "
                           "(ComponentInfo{com.talvorn.guard/com.talvorn.guard.GuardAdmin}), but device owner "
                           "(ComponentInfo{com.talvorn.guard/com.talvorn.guard.GuardAdmin}) is already set."),
            "com.talvorn.guard/com.talvorn.guard.GuardAdmin");
  // A component directly in the parentheses is accepted too, and its short class form is returned
  // as written.
  EXPECT_EQ(currentOwnerIn("but device owner (com.example/.Admin) is already set"), "com.example/.Admin");
  // This wording names no owner, so the result is empty even though the refusal itself is a known
  // one.
  EXPECT_EQ(currentOwnerIn("Trying to set the device owner, but device owner is already set"), "");
}

TEST(Refusals, AccountTypesNeverNames) {
  // The sample mixes what must be kept and what must be dropped. In the "weird" row the account
  // name itself contains ", type=name", so the last type= is the real one; taking the first would
  // give out part of a name. com.google occurs twice but is listed once, in order of first sight.
  // com.huawei.hwid belongs to a registered service, not to an account, and must not appear.
  const std::string dumpsys =
      "User UserInfo{0:机主:c13}:\r\n"
      "  Accounts: 4\r\n"
      "    Account {name=student@gmail.com, type=com.google}\r\n"
      "    Account {name=13800138000, type=com.xiaomi}\r\n"
      "    Account {name=weird, type=name, type=com.tencent.mm}\r\n"
      "    Account {name=other@gmail.com, type=com.google}\r\n"
      "\r\n"
      "  RegisteredServicesCache: 2 services\r\n"
      "    ServiceInfo: AuthenticatorDescription {type=com.huawei.hwid}, ComponentInfo{x/y}, uid 10052\r\n";
  std::vector<std::string> types = accountTypes(dumpsys);
  EXPECT_EQ(types, (std::vector<std::string>{"com.google", "com.xiaomi", "com.tencent.mm"}));
  // Repeats the privacy rule apart from the exact list, so it still holds if the expected types
  // are edited: no mail address and no phone number may get through.
  for (const std::string& t : types) {
    EXPECT_EQ(t.find('@'), std::string::npos);
    EXPECT_EQ(t.find("13800138000"), std::string::npos);
  }
  // A user with no accounts gives an empty list.
  EXPECT_TRUE(accountTypes("User UserInfo{0:Owner:13}:\n  Accounts: 0\n").empty());
}

TEST(Refusals, AccountTypesByTheNamesThePhonesShow) {
  struct Case {
    std::string type, name;
  } cases[] = {
      {"com.tencent.mm", "微信"},     {"com.tencent.mobileqq", "QQ"},         {"com.xiaomi", "小米账号"},
      {"com.huawei.hwid", "华为帐号"}, {"com.eg.android.AlipayGphone", "支付宝"}, {"com.google", "Google 账号"},
      // Unknown types stay as they are, made printable; a near miss is not a match.
      {"org.example.sync", "org.example.sync"}, {"com.xiaomi.x", "com.xiaomi.x"}, {"evil\x1b[2J", "evil?[2J"},
  };
  for (const Case& c : cases) EXPECT_EQ(accountTypeName(c.type), c.name) << c.type;
}

TEST(Refusals, ExtraUsersByNameAndId) {
  // User 0 is the phone's main user and is left out. The others become "name (id)", with the flags
  // after the second colon dropped; the word "running" is optional, as XSpace shows. A name may
  // contain spaces.
  EXPECT_EQ(extraUsers("Users:\r\n\tUserInfo{0:机主:c13} running\r\n\tUserInfo{10:Work profile:1030} running\r\n"
                       "\tUserInfo{999:XSpace:801010}\r\n"),
            (std::vector<std::string>{"Work profile (10)", "XSpace (999)"}));
  EXPECT_TRUE(extraUsers("Users:\n\tUserInfo{0:Owner:13} running\n").empty());
}

TEST(PortTable, ListeningSocketsOnThePortOnly) {
  // Ports in this table are hexadecimal: 13AD is 5037 and 13AE is 5038. State 0A means listening
  // and 01 an established connection, so row 1 is skipped although its local port fits. The wanted
  // inode is the number after uid and timeout, 4242 in row 0. The garbage row must be passed over
  // without ending the scan.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:13AD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 0\n"
      "   1: 0100007F:13AD 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 5151 1 0 20 4 30 10 -1\n"
      "   2: 00000000:13AE 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 6161 1 0 100 0 0 10 0\n"
      "   3: garbage\n";
  EXPECT_EQ(listeningSocketInodes(tcp, 5037), (std::vector<uint64_t>{4242}));
  EXPECT_EQ(listeningSocketInodes(tcp, 5038), (std::vector<uint64_t>{6161}));
  // 40000 is 9C40, which occurs as a remote port in row 1; the remote side must not count.
  EXPECT_TRUE(listeningSocketInodes(tcp, 40000).empty());
  // The IPv6 table has the same columns but addresses of 32 hex digits, so the port has to be
  // found by its colon, not by a fixed position. The address here is ::1.
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:13AD 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7373 1 0 100 0 0 10 0\n";
  EXPECT_EQ(listeningSocketInodes(tcp6, 5037), (std::vector<uint64_t>{7373}));
}

// The real lookup on this machine: a listener this test opens on 127.0.0.1 is found as this
// very process, by its executable's name; a port nobody listens on gives nothing.
// A listener on IPv4 loopback, on IPv6 loopback and on a dual-stack socket (IPv6, taking
// IPv4 too: bound to the IPv4 loopback as mapped, listed in the IPv6 table only).
TEST(RealPorts, NamesTheProcessThatListens) {
  struct Case {
    const char* name;
    int family;
    const char* address;
    int v6only;  // -1: an IPv4 socket
  } cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", -1},
      {"IPv6", AF_INET6, "::1", 1},
      {"dual stack", AF_INET6, "::ffff:127.0.0.1", 0},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::unique_ptr<Ports> ports = makePorts();
  for (const Case& c : cases) {
    int fd = socket(c.family, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << c.name;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (c.family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &in->sin_addr), 1);
      len = sizeof *in;
    } else {
      ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &c.v6only, sizeof c.v6only), 0) << c.name;
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1);
      len = sizeof *in6;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ADD_FAILURE() << c.name << ": cannot bind " << c.address << ": " << strerror(errno);
      close(fd);
      continue;
    }
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                                    : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    EXPECT_FALSE(ports->listenerOf(port)) << c.name << ": bound but not yet listening";
    ASSERT_EQ(listen(fd, 1), 0) << c.name;
    std::optional<PortHolder> holder = ports->listenerOf(port);
    close(fd);
    if (!holder) {
      ADD_FAILURE() << c.name << ": nobody found listening on port " << port;
      continue;
    }
    EXPECT_EQ(holder->pid, getpid()) << c.name;
    EXPECT_EQ(holder->path, self) << c.name;
    EXPECT_EQ(holder->name, std::filesystem::path(self).filename().string()) << c.name;
    EXPECT_FALSE(ports->listenerOf(port)) << c.name;
  }
}

}  // namespace
}  // namespace talvorn
