#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adb/refusals.h"
#include "core/context.h"

namespace talvorn {

// The path of the app's base APK in the output of "pm path <package>" ("package:/data/app/…/
// base.apk", one line per split): the base.apk line, else the first package line. "" when
// no line names an absolute path of printable characters. Pure.
std::string installedApkPath(std::string_view pmPath);

// Whether the app installed on `serial` may be made device owner: its signer must be the
// APK's (session.apkSigners) or, in a build with pinned signers, a pinned one. The copy is
// read with "pm path" and "adb pull" into a temporary file in the work directory, which is
// removed afterwards. nullopt when it passes, or when there is nothing to compare with (the
// APK at hand has no signer and none is pinned); else why not, with what to do.
std::optional<Diagnosis> phoneCopyProblem(Context& ctx, const std::string& serial);

}  // namespace talvorn
