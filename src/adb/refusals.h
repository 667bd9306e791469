#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorn {

// The refusals of adb, pm and dpm this program knows, each with its cause and fix.
enum class Refusal {
  // pm, through adb install
  InstallUserRestricted,
  InstallSignature,
  InstallDowngrade,
  InstallAborted,
  InstallNoCertificates,
  InstallStorage,
  InstallVerification,
  InstallUnsuitable,
  InstallConflict,
  // dpm set-device-owner
  OwnerAccounts,
  OwnerUsers,
  OwnerAlreadySet,
  OwnerProfileOwner,
  OwnerShellNotAllowed,
  OwnerPrecondition,
  OwnerUnknownAdmin,
  // adb itself
  ServerConflict,
  ServerDropped,
  DeviceUnauthorized,
  DeviceOffline,
  MoreThanOneDevice,
  DeviceGone,
  NoUsbPermission,
  // not from the table: a command that ended without a word
  NoAnswer,
  // not from the table: the app on the phone is not ours, or could not be read to tell
  ForeignApp,
  PhoneCopyUnreadable,
};

// Why a run was refused, in the program's own words: one line each, without indentation.
struct Diagnosis {
  Refusal kind;
  std::string cause;   // what stands in the way, naming the phone setting, app or program
  std::string action;  // what the operator does about it
  std::string brief;   // a few words for a table cell
  // The phone's own words where they help (dpm's first exception message, on one line and
  // clipped; the already-set owner's component), raw; "" when there are none.
  std::string detail;
  // The adb port is involved: the caller names it and the program holding it.
  bool aboutPort = false;
};

// Looks up one adb run's standard output and standard error (either may hold the refusal;
// LF or CR LF lines; any adb version's prefix) in the table of known refusals. nullopt for a
// text it does not know. Pure.
std::optional<Diagnosis> diagnoseRefusal(std::string_view output, std::string_view errorOutput);

// The owner named by an "already set" refusal of Android 12 and later ("... but device owner
// (ComponentInfo{pkg/cls}) is already set."): "pkg/cls"; "" when the text names none.
std::string currentOwnerIn(std::string_view refusal);

// The account types in the output of "dumpsys account" ("Account {name=..., type=T}"), each
// once, in order of appearance. The names (e-mail addresses, phone numbers) are never kept.
std::vector<std::string> accountTypes(std::string_view dumpsys);

// An account type as the phone names it to its user ("com.tencent.mm" → "微信",
// "com.xiaomi" → "小米账号"); a type this program does not know, made printable. Pure.
std::string accountTypeName(std::string_view type);

// The users other than user 0 in the output of "pm list users" ("UserInfo{10:Name:flags}"),
// each as "Name (10)".
std::vector<std::string> extraUsers(std::string_view listing);

// The diagnosis as the lines shown under a failure line (without indentation): the cause,
// then what to do.
std::vector<std::string> diagnosisLines(const Diagnosis& d);

}  // namespace talvorn
