#include "app/owner.h"

#include "adb/adb.h"
#include "app/app_ids.h"
#include "app/phone_copy.h"
#include "core/prompts.h"
#include "core/text.h"
#include "steps.h"

namespace talvorn {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : "、") + printable(item);
  return out;
}

bool isOurs(std::string_view component) {
  return component.starts_with(std::string(kAppPackage) + "/");
}

// What dpm's refusal comes to: our own app already holds the device (a phone configured
// before), or why not, with what the phone can tell besides: the account types (by the names
// the phone shows, never the account names) or the extra users it holds, or the owner set.
struct OwnerVerdict {
  bool alreadyOurs = false;
  std::optional<Diagnosis> why;  // nullopt for a text nobody knows
};

// `copyChecked`: the phone's copy has passed the signer check already in this run.
OwnerVerdict ownerVerdict(Context& ctx, const std::string& serial, const ProcessResult& r,
                          std::string_view result, bool copyChecked) {
  if (!r.started) return {};
  std::optional<Diagnosis> d = diagnoseRun(ctx, r);
  if (!d) {
    if (!result.empty()) return {};
    return {false, Diagnosis{Refusal::NoAnswer, "手机没有返回任何结果（USB 连接可能中断了）",
                             "检查 USB 连接（数据线、接口）后重试", "手机无应答", "", false}};
  }
  switch (d->kind) {
    case Refusal::OwnerAccounts: {
      std::vector<std::string> types = accountTypes(adbShell(ctx, serial, "dumpsys account"));
      if (!types.empty()) {
        std::vector<std::string> names;
        for (const std::string& type : types) names.push_back(accountTypeName(type));
        d->cause += "；手机上的账户：" + joined(names);
        d->brief += "（" + joined(names) + "）";
      }
      break;
    }
    case Refusal::OwnerUsers: {
      std::vector<std::string> users = extraUsers(adbShell(ctx, serial, "pm list users"));
      if (!users.empty()) d->cause += "；其他用户：" + joined(users);
      break;
    }
    case Refusal::OwnerAlreadySet: {
      // Android 12 and later name the owner in the refusal; older ones only on request.
      std::string owner = currentOwnerIn(r.errorOutput + "\n" + r.output);
      bool ours = owner.empty() ? contains(adbShell(ctx, serial, "dpm list-owners", kAskOwners), kOwnerComponent)
                                : isOurs(owner);
      // The owner's name alone proves nothing: an app of another signer may wear it.
      if (ours && !copyChecked) {
        if (std::optional<Diagnosis> problem = phoneCopyProblem(ctx, serial)) return {false, problem};
      }
      if (ours) return {true, std::nullopt};
      if (!owner.empty()) d->cause += "（" + printable(owner) + "）";
      break;
    }
    default:
      break;
  }
  return {false, d};
}

}  // namespace

Status setDeviceOwner(Context& ctx, const std::string& serial) {
  // Where the phone kept its own copy, that copy is what dpm would promote: it must be ours.
  const bool copyChecked = ctx.session.appKept;
  if (copyChecked) {
    if (std::optional<Diagnosis> problem = phoneCopyProblem(ctx, serial))
      return explain(Error("激活失败: 手机上的 " + std::string(kAppPackage) +
                           " 未通过签名核对，未执行 set-device-owner"),
                     problem);
  }
  // One command, one verdict: dpm itself refuses a phone that cannot take an owner. Its
  // refusal goes to standard error, kept apart so that the verdict reads the answer alone.
  RunOptions setOwner;
  setOwner.purpose = kSetOwner;
  ProcessResult r = ctx.sys.processes.run(
      adbPath(ctx), {"-s", serial, "shell", std::string("dpm set-device-owner ") + kOwnerComponent},
      Capture::Apart, setOwner);
  const std::string result =
      !r.started || r.exitCode != 0 ? std::string("?") : std::string(trimSpace(r.output));
  if (contains(result, "Success") || contains(result, "success")) {
    ctx.sys.console.write("    深度模式已激活（绝对锁定 + 绝对防卸载）\n");
    return std::nullopt;
  }
  OwnerVerdict verdict = ownerVerdict(ctx, serial, r, result, copyChecked);
  if (verdict.alreadyOurs) {
    // Configured before: dpm refuses to set what is already set, and nothing is wrong.
    ctx.sys.console.write(kAlreadyOwnerLine);
    return std::nullopt;
  }
  return explain(Error("激活失败: " + result), verdict.why);
}

Status stepOwner(Context& ctx) {
  Console& console = ctx.sys.console;
  console.write(kOwnerReminders);
  if (!confirm(console, "    确认执行 set-device-owner？"))
    return Error("用户取消，可稍后以标准模式使用");
  return setDeviceOwner(ctx, ctx.session.target);
}

}  // namespace talvorn
