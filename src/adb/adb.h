#pragma once

#include <chrono>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adb/refusals.h"
#include "core/context.h"

namespace talvorn {

// The environment variable that moves the adb server off its usual port.
inline constexpr char kAdbPortVariable[] = "ANDROID_ADB_SERVER_PORT";

// The adb executable to start: the one the session settled on (a batch's), else looked up
// afresh: the search path first, else the copy unpacked in the work directory (not checked
// for existence).
std::string adbPath(Context& ctx);

// What the phone commands are for, with the longest a batch lets each take: an install runs
// dexopt on the phone's CPU, dpm can wait on the phone's account services; the rest answer
// at once when the phone does.
inline const RunPurpose kReadInfo{"读取手机信息", std::chrono::seconds(60)};
inline const RunPurpose kCheckVersion{"检查已装版本", std::chrono::seconds(60)};
inline const RunPurpose kInstallApp{"安装", std::chrono::minutes(10)};
inline const RunPurpose kRestartApp{"重启应用", std::chrono::seconds(60)};
inline const RunPurpose kSetOwner{"激活设备所有者", std::chrono::minutes(2)};
inline const RunPurpose kAskOwners{"查询手机", std::chrono::minutes(2)};  // dpm list-owners
inline const RunPurpose kAskPhone{"查询手机", std::chrono::seconds(60)};
inline const RunPurpose kReadCopy{"读取手机上的应用", std::chrono::seconds(60)};
inline const RunPurpose kVerifySetup{"配置校验", std::chrono::seconds(60)};
inline const RunPurpose kVerifyOwner{"配置校验", std::chrono::minutes(2)};  // dpm list-owners

// Runs `cmd` (one argument) in the shell of phone `serial`: adb -s <serial> shell <cmd>, for
// `purpose`. An empty serial is passed all the same. Only standard output is collected.
// The output trimmed of white space at both ends (inner line breaks kept; empty output gives
// ""), or "?" when adb could not start or exited non-zero.
std::string adbShell(Context& ctx, const std::string& serial, const std::string& cmd,
                     const RunPurpose& purpose = kAskPhone);

// adbShell's answer and, when the run failed for a known reason, why (from adb's standard
// error as well: an unplugged, unauthorized or offline phone, the adb server).
struct ShellAnswer {
  std::string text;
  std::optional<Diagnosis> why;
};
ShellAnswer adbShellWhy(Context& ctx, const std::string& serial, const std::string& cmd,
                        const RunPurpose& purpose = kAskPhone);

// The adb server's port as adb itself reads ANDROID_ADB_SERVER_PORT (`value`, nullopt when
// unset): unset or empty, 5037; else a number as C's strtol reads it in base 0 (leading
// blanks and a sign allowed, "0x" hexadecimal, a leading 0 octal), from 1 to 65535, with
// nothing after it. nullopt for a value adb refuses: it then refuses every command, "version"
// included. Pure.
std::optional<uint16_t> adbPortSetting(std::optional<std::string_view> value);

// The port of the adb server: as adbPortSetting reads the environment, 5037 for a refused
// value.
uint16_t adbServerPort(Context& ctx);

// The failure of a run whose ANDROID_ADB_SERVER_PORT adb refuses (adbPortSetting, or adb's
// own complaint in `errorOutput` naming the variable), with what to do; nullopt otherwise.
Status adbPortRefused(Context& ctx, std::string_view errorOutput = {});

// The diagnosis of trouble on the adb port, with the port named and, where the system can
// tell, the program holding it: `d` (a known text), or `silent` for a listing that never
// answered. Without either, a program other than adb holding the port is the diagnosis, led
// by its name; nullopt when there is none (an unknown text adds nothing).
std::optional<Diagnosis> portDiagnosis(Context& ctx, std::optional<Diagnosis> d, bool silent = false);

// The refusal table over one run's output (standard output and error), with the adb port's
// holder named when the port is involved. nullopt for a text the table does not know.
std::optional<Diagnosis> diagnoseRun(Context& ctx, const ProcessResult& r);

// `err` carrying the diagnosis's lines, brief and action; unchanged without one.
Error explain(Error err, const std::optional<Diagnosis>& d);

}  // namespace talvorn
