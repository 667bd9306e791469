#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "adb/refusals.h"
#include "core/context.h"

namespace talvorn {

// The adb executable to start, looked up afresh on every call: the search path first, else
// the copy unpacked in the work directory (not checked for existence).
std::string adbPath(Context& ctx);

// Runs `cmd` (one argument) in the shell of phone `serial`: adb -s <serial> shell <cmd>.
// An empty serial is passed all the same. Only standard output is collected.
// The output trimmed of white space at both ends (inner line breaks kept; empty output gives
// ""), or "?" when adb could not start or exited non-zero.
std::string adbShell(Context& ctx, const std::string& serial, const std::string& cmd);

// adbShell's answer and, when the run failed for a known reason, why (from adb's standard
// error as well: an unplugged, unauthorized or offline phone, the adb server).
struct ShellAnswer {
  std::string text;
  std::optional<Diagnosis> why;
};
ShellAnswer adbShellWhy(Context& ctx, const std::string& serial, const std::string& cmd);

// The port of the adb server: ANDROID_ADB_SERVER_PORT when it holds a port number, else 5037.
uint16_t adbServerPort(Context& ctx);

// The diagnosis of trouble on the adb port (`d`, or a generic one for a listing that failed
// without a known text, or `silent` for one that never answered), with the port named and,
// where the system can tell, the program holding it.
Diagnosis portDiagnosis(Context& ctx, std::optional<Diagnosis> d, bool silent = false);

// The refusal table over one run's output (standard output and error), with the adb port's
// holder named when the port is involved. nullopt for a text the table does not know.
std::optional<Diagnosis> diagnoseRun(Context& ctx, const ProcessResult& r);

// `err` carrying the diagnosis's lines and brief; unchanged without one.
Error explain(Error err, const std::optional<Diagnosis>& d);

}  // namespace talvorn
