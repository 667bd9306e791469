/*
 * Android names that the adb commands insert and look for in the answers.
 */
#pragma once

namespace talvorn {

inline constexpr char kAppPackage[] = "com.talvorn.guard";
inline constexpr char kOwnerComponent[] = "com.talvorn.guard/.GuardAdmin";
inline constexpr char kLauncherActivity[] = "com.talvorn.guard/com.talvorn.guard.ui.MainActivity";

}  // namespace talvorn
