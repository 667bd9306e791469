/*
 * Finds the adb program, runs shell commands on a phone through it, and turns failed runs into
 * advice for the operator. A failed run's output goes through diagnoseRun to the refusal table,
 * and on to portDiagnosis when the adb port is involved; explain then attaches the result to an
 * Error. The port comes from the environment, read afresh on each call, and the session is only
 * read here.
 */
#include "adb/adb.h"

#include <cerrno>
#include <cstdlib>

#include "core/paths.h"
#include "core/text.h"
#include "sys/program_lookup.h"

namespace talvorn {

std::string adbPath(Context& ctx) {
  if (!ctx.session.adbProgram.empty()) return ctx.session.adbProgram;
  const Platform& platform = ctx.sys.platform;
  const std::string fileName = std::string("adb") + platform.exeSuffix;
  if (std::optional<std::string> found = findProgram(ctx.sys, fileName)) return *found;
  // A missing copy shows up only when the run fails to start, which adbShell answers with "?".
  return joinPath(joinPath(ctx.session.workDir, "platform-tools", platform.pathSep), fileName,
                  platform.pathSep);
}

std::string adbShell(Context& ctx, const std::string& serial, const std::string& cmd, const RunPurpose& purpose) {
  RunOptions options;
  options.purpose = purpose;
  ProcessResult r = ctx.sys.processes.run(adbPath(ctx), {"-s", serial, "shell", cmd}, Capture::Stdout, options);
  if (!r.started || r.exitCode != 0) return "?";
  return std::string(trimSpace(r.output));
}

ShellAnswer adbShellWhy(Context& ctx, const std::string& serial, const std::string& cmd,
                        const RunPurpose& purpose) {
  RunOptions options;
  options.purpose = purpose;
  // Kept apart, standard error can feed the diagnosis without mixing into the answer's text.
  ProcessResult r = ctx.sys.processes.run(adbPath(ctx), {"-s", serial, "shell", cmd}, Capture::Apart, options);
  if (!r.started) return {"?", std::nullopt};
  if (r.exitCode != 0) return {"?", diagnoseRun(ctx, r)};
  return {std::string(trimSpace(r.output)), std::nullopt};
}

std::optional<uint16_t> adbPortSetting(std::optional<std::string_view> value) {
  constexpr uint16_t kDefaultPort = 5037;
  if (!value || value->empty()) return kDefaultPort;
  const std::string text(*value);  // strtol needs the terminating NUL
  char* end = nullptr;
  errno = 0;
  const long port = std::strtol(text.c_str(), &end, 0);
  // For example, "0x13AD" gives 5037 and "010" gives 8, while "5037x" stops at the x and is
  // refused. Blanks alone leave end at the start; a number too large for long sets errno, which is
  // why it is cleared first.
  if (end == text.c_str() || *end != '\0' || errno != 0 || port < 1 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

uint16_t adbServerPort(Context& ctx) {
  std::optional<std::string> set = ctx.sys.env.get(kAdbPortVariable);
  // The view points into `set`, which must outlive the call.
  return adbPortSetting(set ? std::optional<std::string_view>(*set) : std::nullopt).value_or(5037);
}

Status adbPortRefused(Context& ctx, std::string_view errorOutput) {
  std::optional<std::string> set = ctx.sys.env.get(kAdbPortVariable);
  if (!set) return std::nullopt;
  // A value that parses here still counts as refused when adb's own complaint names the variable.
  if (adbPortSetting(*set) && !contains(errorOutput, kAdbPortVariable)) return std::nullopt;
  const std::string action =
      "删除环境变量 " + std::string(kAdbPortVariable) + "（adb 即使用默认端口 5037），或把它改成 1 到 65534 之间的数字，然后重新运行本助手";
  return Error("环境变量 " + std::string(kAdbPortVariable) + " 的值「" + shownValue(*set) +
               "」不是 adb 接受的端口号，adb 拒绝执行任何命令")
      .explained({"原因：adb 只接受一个 1 到 65534 之间的数字作为端口号，这个值被拒绝后，adb 的每条命令都会失败", "处理：" + action},
                 "adb 端口设置无效", action);
}

namespace {

// adb's own server, under any platform's name for it.
bool isAdb(const PortHolder& holder) {
  const std::string name = asciiLower(holder.name);
  return name == "adb" || name == "adb.exe";
}

std::string holderText(const PortHolder& holder) {
  const std::string name = holder.name.empty() ? "未知程序" : printable(holder.name);
  return name + "（进程号 " + std::to_string(holder.pid) +
         (holder.path.empty() ? "" : "，" + printable(holder.path)) + "）";
}

}  // namespace

// `silent` takes precedence over `d`, so a listing that timed out is reported as such even if its
// output was recognised.
std::optional<Diagnosis> portDiagnosis(Context& ctx, std::optional<Diagnosis> d, bool silent) {
  const std::string port = std::to_string(adbServerPort(ctx));
  std::optional<PortHolder> holder = ctx.sys.ports.listenerOf(adbServerPort(ctx));
  Diagnosis out;
  if (silent) {
    out = Diagnosis{Refusal::ServerConflict, "", "", "adb 端口上的程序无应答", "", true};
    out.cause = "adb 端口 " + port + " 上的程序 20 秒内没有应答（挂起的 adb 服务，或占用该端口的其他程序）";
  } else if (d && d->kind == Refusal::ServerDropped) {
    // A dropped server keeps the cause from the table with the port appended; the next case
    // replaces the cause.
    out = std::move(*d);
    out.cause += "，adb 端口 " + port;
  } else if (d) {
    out = std::move(*d);
    out.cause = "电脑上另一个程序占用了 adb 端口 " + port +
                "（手机助手、安卓模拟器等自带的 adb 服务），与本助手的 adb 冲突";
  } else {
    // A text nobody knows: only a program that is not adb on the port says something.
    if (!holder || isAdb(*holder)) return std::nullopt;
    out = Diagnosis{Refusal::ServerConflict, "", "", "adb 端口被其他程序占用", "", true};
    out.cause = holderText(*holder) + "占用了 adb 端口 " + port + "，本助手的 adb 无法使用该端口";
  }
  // `d` still tests true after its content was moved out, since moving from *d does not empty the
  // optional. With neither `d` nor `silent`, the cause already opens with the holder.
  if (holder && (d || silent)) out.cause += "；占用该端口的是 " + holderText(*holder);
  out.action = holder && !holder->name.empty()
                   ? "请退出 " + printable(holder->name) + "（包括任务栏托盘中的图标）后重试"
                   : "请退出手机助手、安卓模拟器等程序（包括任务栏托盘中的图标）后重试";
  out.aboutPort = true;
  return out;
}

std::optional<Diagnosis> diagnoseRun(Context& ctx, const ProcessResult& r) {
  std::optional<Diagnosis> d = diagnoseRefusal(r.output, r.errorOutput);
  // An unrecognised text returns nullopt without looking up the port's holder, unlike scanDevices,
  // which asks portDiagnosis then too.
  if (d && d->aboutPort) return portDiagnosis(ctx, std::move(d));
  return d;
}

Error explain(Error err, const std::optional<Diagnosis>& d) {
  if (!d) return err;
  return std::move(err).explained(diagnosisLines(*d), d->brief, d->action);
}

}  // namespace talvorn
