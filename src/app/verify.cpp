#include "app/verify.h"

#include "adb/adb.h"
#include "app/app_ids.h"
#include "core/text.h"
#include "steps.h"

namespace talvorn {

namespace {

const char* yesNo(bool ok) { return ok ? "✔" : "✘"; }

}  // namespace

void printSetupChecks(Context& ctx, const std::string& serial) {
  Console& console = ctx.sys.console;
  // Each query runs just before its line, so the marks appear as the answers come.
  bool installed =
      contains(adbShell(ctx, serial, std::string("pm list packages ") + kAppPackage, kVerifySetup), kAppPackage);
  // Eight blanks against one below: the marks line up under two-column Chinese characters.
  console.write(std::string("    [1/3] APP 已安装:        ") + yesNo(installed) + "\n");
  bool owner = contains(adbShell(ctx, serial, "dpm list-owners", kVerifyOwner), kOwnerComponent);
  console.write(std::string("    [2/3] Device Owner 激活: ") + yesNo(owner) + "\n");
}

// Never fails: a query that cannot run shows as ✘.
Status stepVerify(Context& ctx) {
  printSetupChecks(ctx, ctx.session.target);
  ctx.sys.console.write(kManualAdvice);
  return std::nullopt;
}

}  // namespace talvorn
