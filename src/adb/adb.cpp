/*
 * Runs commands in a phone's shell through adb and turns failed runs into diagnoses the operator
 * can act on. Both shell runners resolve the executable through adbPath first. When adbShellWhy
 * sees a non-zero exit, it hands the result to diagnoseRun, which consults the refusal table and
 * sends port trouble on to portDiagnosis. Callers attach the resulting diagnosis to their own
 * error with explain.
 */
#include "adb/adb.h"

#include "core/paths.h"
#include "core/text.h"
#include "sys/program_lookup.h"

namespace talvorn {

std::string adbPath(Context& ctx) {
  const Platform& platform = ctx.sys.platform;
  const std::string fileName = std::string("adb") + platform.exeSuffix;
  if (std::optional<std::string> found = findProgram(ctx.sys, fileName)) return *found;
  return joinPath(joinPath(ctx.session.workDir, "platform-tools", platform.pathSep), fileName,
                  platform.pathSep);
}

std::string adbShell(Context& ctx, const std::string& serial, const std::string& cmd) {
  ProcessResult r = ctx.sys.processes.run(adbPath(ctx), {"-s", serial, "shell", cmd},
                                          Capture::Stdout);
  if (!r.started || r.exitCode != 0) return "?";
  return std::string(trimSpace(r.output));
}

ShellAnswer adbShellWhy(Context& ctx, const std::string& serial, const std::string& cmd) {
  // Standard error is captured apart from standard output, so warnings cannot mix into the answer
  // while diagnoseRun can still read them.
  ProcessResult r = ctx.sys.processes.run(adbPath(ctx), {"-s", serial, "shell", cmd},
                                          Capture::Apart);
  if (!r.started) return {"?", std::nullopt};
  if (r.exitCode != 0) return {"?", diagnoseRun(ctx, r)};
  return {std::string(trimSpace(r.output)), std::nullopt};
}

uint16_t adbServerPort(Context& ctx) {
  constexpr uint16_t kDefaultPort = 5037;
  std::optional<std::string> set = ctx.sys.env.get("ANDROID_ADB_SERVER_PORT");
  if (!set) return kDefaultPort;
  std::optional<int64_t> port = parseInt64(trimSpace(*set));
  // The range is checked on the 64-bit value before narrowing: "70000" falls back to 5037, where
  // the cast alone would yield 4464.
  if (!port || *port < 1 || *port > 65535) return kDefaultPort;
  return static_cast<uint16_t>(*port);
}

Diagnosis portDiagnosis(Context& ctx, std::optional<Diagnosis> d, bool silent) {
  const std::string port = std::to_string(adbServerPort(ctx));
  std::optional<PortHolder> holder = ctx.sys.ports.listenerOf(adbServerPort(ctx));
  std::string who;
  if (holder) {
    const std::string name = holder->name.empty() ? "未知程序" : printable(holder->name);
    who = "；占用该端口的是 " + name + "（进程号 " + std::to_string(holder->pid) +
          (holder->path.empty() ? "" : "，" + printable(holder->path)) + "）";
  }
  Diagnosis out;
  if (silent) {
    out = Diagnosis{Refusal::ServerConflict, "", "", "adb 端口上的程序无应答", "", true};
    out.cause = "adb 端口 " + port + " 上的程序 20 秒内没有应答（挂起的 adb 服务，或占用该端口的其他程序）";
  } else if (d && d->kind == Refusal::ServerDropped) {
    // A dropped server keeps its own cause and only gains the port; the branch below overwrites
    // the cause of whatever diagnosis came in.
    out = std::move(*d);
    out.cause += "，adb 端口 " + port;
  } else {
    out = d ? std::move(*d) : Diagnosis{Refusal::ServerConflict, "", "", "adb 端口被其他程序占用", "", true};
    out.cause = "电脑上另一个程序占用了 adb 端口 " + port +
                "（手机助手、安卓模拟器等自带的 adb 服务），与本助手的 adb 冲突";
  }
  out.cause += who;
  // A holder without a name still appears in the cause by process number, but the advice then
  // stays generic.
  out.action = holder && !holder->name.empty()
                   ? "请退出 " + printable(holder->name) + "（包括任务栏托盘中的图标）后重试"
                   : "请退出手机助手、安卓模拟器等程序（包括任务栏托盘中的图标）后重试";
  out.aboutPort = true;
  return out;
}

std::optional<Diagnosis> diagnoseRun(Context& ctx, const ProcessResult& r) {
  std::optional<Diagnosis> d = diagnoseRefusal(r.output, r.errorOutput);
  if (d && d->aboutPort) return portDiagnosis(ctx, std::move(d));
  return d;
}

Error explain(Error err, const std::optional<Diagnosis>& d) {
  if (!d) return err;
  return std::move(err).explained(diagnosisLines(*d), d->brief);
}

}  // namespace talvorn
