#include "adb/refusals.h"

#include <initializer_list>

#include "core/text.h"

namespace talvorn {

namespace {

// How much of a phone's own message goes into a diagnosis line.
constexpr size_t kDetailLimit = 120;

// One known refusal; a match on a single needle is enough. The texts stand in a different order
// from those of Diagnosis, which takes brief after action.
struct Row {
  Refusal kind;
  // Any of these anywhere in the output, case and all: the stable parts of the text, never a
  // prefix that changes with adb's version or platform.
  std::initializer_list<std::string_view> needles;
  const char* brief;
  const char* cause;
  const char* action;
};

constexpr char kPortCause[] =
    "电脑上另一个程序占用了 adb 端口（手机助手、安卓模拟器等自带的 adb 服务），与本助手的 adb 互相冲突";
constexpr char kPortAction[] = "请退出该程序（包括任务栏托盘中的图标）后重试";

// In order of priority: a phone's refusal before the state of the connection, and that
// before the PC's adb server (whose notes may precede a phone's answer on the same run).
const Row kRows[] = {
    {Refusal::InstallUserRestricted, {"INSTALL_FAILED_USER_RESTRICTED"}, "手机禁止 USB 安装",
     "手机禁止经 USB 安装应用：小米/红米/POCO 需打开开发者选项中的「USB 安装」，或手机上的安装确认被拒绝/超时",
     "在开发者选项中打开「USB 安装」（需登录小米账号并插入 SIM 卡），保持亮屏，手机弹出提示时点「继续安装」，然后重试"},
    {Refusal::InstallSignature, {"INSTALL_FAILED_UPDATE_INCOMPATIBLE"}, "签名不一致",
     "手机上已装有用另一密钥签名的Talvorn", "在手机上卸载该Talvorn（其数据会丢失）后重跑本助手"},
    {Refusal::InstallDowngrade, {"INSTALL_FAILED_VERSION_DOWNGRADE"}, "手机上的版本更新",
     "手机上的Talvorn比本次要安装的 APK 更新（缓存的 APK 已过时，或手机装有更新的测试版）",
     "删除工作目录中缓存的 APK 后重跑本助手以取得当前版本，或先在手机上卸载较新的Talvorn"},
    {Refusal::InstallAborted, {"INSTALL_FAILED_ABORTED"}, "手机上未允许安装",
     "手机上的安装确认被拒绝或未及时点击（vivo/OPPO/小米/魅族等）",
     "在手机的安装确认弹窗上点「允许」或「继续安装」，然后重新安装"},
    {Refusal::InstallNoCertificates, {"INSTALL_PARSE_FAILED_NO_CERTIFICATES"}, "APK 未签名或已损坏",
     "APK 文件未签名或已损坏，手机拒绝安装",
     "手机上无法解决：删除工作目录中缓存的 APK 后重试，仍失败请报告 Talvorn 服务方"},
    {Refusal::InstallStorage, {"INSTALL_FAILED_INSUFFICIENT_STORAGE"}, "手机存储空间不足",
     "手机存储空间不足，无法安装", "清理手机存储空间后重试"},
    {Refusal::InstallVerification, {"INSTALL_FAILED_VERIFICATION_FAILURE"}, "手机应用验证拒绝安装",
     "手机的应用验证（「通过 USB 验证应用」）拒绝了安装或验证超时",
     "在开发者选项中关闭「通过 USB 验证应用」后重试"},
    {Refusal::InstallUnsuitable,
     {"INSTALL_FAILED_TEST_ONLY", "INSTALL_FAILED_OLDER_SDK", "INSTALL_FAILED_NO_MATCHING_ABIS"},
     "APK 不适用于此手机", "这个 APK 不适用于这台手机（测试版、系统版本或处理器不符）",
     "手机上无法解决：请报告 Talvorn 服务方"},
    {Refusal::InstallConflict,
     {"INSTALL_FAILED_CONFLICTING_PROVIDER", "INSTALL_FAILED_DUPLICATE_PERMISSION"},
     "与手机上其他应用冲突", "手机上另一个应用声明了与Talvorn相同的组件或权限",
     "找到并卸载与之冲突的应用后重试；无法确定是哪个应用时请报告 Talvorn 服务方"},

    {Refusal::OwnerShellNotAllowed, {"MANAGE_DEVICE_ADMINS", "Calling identity is not authorized"},
     "需打开「USB 调试（安全设置）」",
     "小米/红米/POCO 手机未打开开发者选项中的「USB 调试（安全设置）」，电脑无权设置设备所有者",
     "先打开「USB 调试（安全设置）」（需登录小米账号、插入 SIM 卡并联网），打开后再退出小米账号，然后重试"},
    {Refusal::OwnerPrecondition, {"Unexpected @ProvisioningPreCondition"}, "此机型不允许深度模式",
     "这个手机型号（OPPO/realme/一加的 ColorOS）只允许其白名单内的应用成为设备所有者",
     "无法通过 USB 解决：这台手机保持标准模式"},
    {Refusal::OwnerAlreadySet, {"device owner is already set", ") is already set"}, "已有设备所有者",
     "手机上已有其他应用是设备所有者", "需由该应用自行解除，或将手机恢复出厂设置后重试"},
    {Refusal::OwnerProfileOwner, {"already has a profile owner"}, "手机已有资料所有者",
     "手机主用户上已有资料所有者（例如家长对儿童账户的监管）", "解除该监管或卸载相应的应用后重试"},
    {Refusal::OwnerAccounts, {"already some accounts on the device", "Can't set package"}, "手机已登录账户",
     "手机上已登录账户（系统账户，或微信、QQ、支付宝、邮箱等应用的账户）",
     "在 设置 →「帐号与同步」（华为：「用户和帐户」；其他手机：「账户」）中删除所有账户（包括应用的账户），然后重试"},
    {Refusal::OwnerUsers, {"already several users on the device"}, "手机上有多个用户",
     "手机上有第二个用户或分身空间（访客、手机分身/第二空间、应用双开、隐私空间、安全文件夹、工作资料）",
     "在手机上删除这些用户/空间（主用户保留），然后重试"},
    {Refusal::OwnerUnknownAdmin, {"Unknown admin"}, "Talvorn 未安装",
     "手机上没有安装Talvorn（或其组件缺失）", "先完成安装Talvorn，然后重试"},

    {Refusal::DeviceUnauthorized, {"device unauthorized"}, "手机未授权调试", "手机尚未允许这台电脑调试",
     "解锁手机，在「允许 USB 调试」弹窗中勾选「一律允许」后点「允许」；没有弹窗时拔插 USB 线，或在开发者选项中「撤销 USB 调试授权」后重开 USB 调试"},
    {Refusal::DeviceOffline, {"device offline"}, "手机连接失效",
     "手机处于 offline 状态（手机重启过、仅充电的线或接口、USB 集线器，或两个 adb 服务互相干扰）",
     "重新插拔手机，换一个 USB 接口（不经集线器）或换一根数据线"},
    {Refusal::MoreThanOneDevice, {"more than one device"}, "未指定手机",
     "连接了多台手机，而命令没有指定是哪一台", "只连接要配置的那台手机后重试"},
    {Refusal::DeviceGone, {"' not found", "no devices/emulators found"}, "手机已断开",
     "手机在检测之后被拔出或重新连接了", "重新插好手机后再运行一次"},
    {Refusal::NoUsbPermission, {"insufficient permissions for device", "no permissions"},
     "无 USB 访问权限", "电脑没有这台手机的 USB 访问权限（缺少 udev 规则）",
     "安装 udev 规则（Debian：apt install android-sdk-platform-tools-common）后重插手机，或以 root 身份运行"},

    {Refusal::ServerConflict,
     {"doesn't match this client", "smartsocket", "cannot bind", "failed to start daemon",
      "cannot connect to daemon", "didn't ACK"},
     "adb 端口被其他程序占用", kPortCause, kPortAction},
    {Refusal::ServerDropped, {"protocol fault"}, "adb 服务连接中断",
     "与 adb 服务的连接中途断开（多半是另一个程序的 adb 重启了服务）", kPortAction},
};

bool isOwnerRefusal(Refusal kind) {
  switch (kind) {
    case Refusal::OwnerAccounts:
    case Refusal::OwnerUsers:
    case Refusal::OwnerAlreadySet:
    case Refusal::OwnerProfileOwner:
    case Refusal::OwnerShellNotAllowed:
    case Refusal::OwnerPrecondition:
    case Refusal::OwnerUnknownAdmin:
      return true;
    default:
      return false;
  }
}

// The message of the first "...Exception: message" line, clipped to one line.
std::string firstExceptionMessage(std::string_view text) {
  // Fits whatever class name ends this way: "java.lang.IllegalStateException: Not allowed" leaves
  // "Not allowed".
  constexpr std::string_view kMarker = "Exception: ";
  for (std::string_view line : splitLines(text)) {
    size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    std::string_view message = trimSpace(line.substr(at + kMarker.size()));
    // A marker with nothing behind it does not end the search, since a later line may still hold a
    // message.
    if (!message.empty()) return clipQuote(message, kDetailLimit);
  }
  return "";
}

}  // namespace

std::optional<Diagnosis> diagnoseRefusal(std::string_view output, std::string_view errorOutput) {
  // The line break keeps a needle from matching across the seam between the two streams. Standard
  // error comes first here and below, so its exception message is preferred to one in the output.
  const std::string text = std::string(errorOutput) + "\n" + std::string(output);
  // Stops at the first row that fits: a text with both "failed to start daemon" and "device
  // unauthorized" gives DeviceUnauthorized, whose row stands earlier.
  for (const Row& row : kRows) {
    bool found = false;
    for (std::string_view needle : row.needles) found = found || contains(text, needle);
    if (!found) continue;
    // Filled by position, and the texts are all strings, so a swapped pair would still compile and
    // show the wrong words.
    Diagnosis d{row.kind, row.cause, row.action, row.brief, "", false};
    d.aboutPort = row.kind == Refusal::ServerConflict || row.kind == Refusal::ServerDropped;
    if (isOwnerRefusal(row.kind))
      d.detail = firstExceptionMessage(std::string(errorOutput) + "\n" + std::string(output));
    return d;
  }
  return std::nullopt;
}

std::string currentOwnerIn(std::string_view refusal) {
  constexpr std::string_view kMarker = "but device owner (";
  size_t at = refusal.find(kMarker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = refusal.substr(at + kMarker.size());
  // With no closing bracket, find gives npos and the whole rest is kept.
  // "(ComponentInfo{a.b/a.b.C}) is already set" becomes "ComponentInfo{a.b/a.b.C}" here and
  // "a.b/a.b.C" once the braces are cut below.
  rest = rest.substr(0, rest.find(')'));
  // "ComponentInfo{pkg/cls}", or the bare component.
  if (size_t open = rest.find('{'); open != std::string_view::npos) {
    rest = rest.substr(open + 1);
    rest = rest.substr(0, rest.find('}'));
  }
  return std::string(trimSpace(rest));
}

std::vector<std::string> accountTypes(std::string_view dumpsys) {
  std::vector<std::string> types;
  for (std::string_view line : splitLines(dumpsys)) {
    line = trimSpace(line);
    if (!line.starts_with("Account {")) continue;
    // The type is the last field: a name with ", type=" inside cannot move it.
    size_t at = line.rfind(", type=");
    size_t end = line.rfind('}');
    // Also passes over a line whose last brace comes before the type, where the length below would
    // wrap around.
    if (at == std::string_view::npos || end == std::string_view::npos || end < at) continue;
    // 7 is the length of ", type=". In "Account {name=a, type=com.x}" at is 15 and end is 27, so 5
    // characters are taken from position 22: "com.x". The marker holds no brace, so end is at
    // least at + 7.
    std::string type(trimSpace(line.substr(at + 7, end - at - 7)));
    if (type.empty()) continue;
    bool seen = false;
    for (const std::string& t : types) seen = seen || t == type;
    if (!seen) types.push_back(std::move(type));
  }
  return types;
}

std::string accountTypeName(std::string_view type) {
  // The names the phones and the apps give them in their own settings.
  static constexpr struct {
    std::string_view type, name;
  } kNames[] = {
      {"com.tencent.mm", "微信"},
      {"com.tencent.mobileqq", "QQ"},
      {"com.xiaomi", "小米账号"},
      {"com.huawei.hwid", "华为帐号"},
      {"com.hihonor.id", "荣耀帐号"},
      {"com.eg.android.AlipayGphone", "支付宝"},
      {"com.osp.app.signin", "三星账户"},
      {"com.google", "Google 账号"},
  };
  for (const auto& known : kNames)
    if (type == known.type) return std::string(known.name);
  return shownValue(type);
}

std::vector<std::string> extraUsers(std::string_view listing) {
  std::vector<std::string> users;
  constexpr std::string_view kMarker = "UserInfo{";
  for (std::string_view line : splitLines(listing)) {
    size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    std::string_view body = line.substr(at + kMarker.size());
    // Drops what follows the closing brace, such as " running"; a line without a brace is kept to
    // its end.
    body = body.substr(0, body.rfind('}'));
    // The id ends at the first colon and the flags begin after the last, so a name may hold colons
    // itself: "10:A:B:1030" has them at 2 and 6, giving the name "A:B".
    size_t idEnd = body.find(':');
    size_t nameEnd = body.rfind(':');
    if (idEnd == std::string_view::npos) continue;
    std::string_view id = body.substr(0, idEnd);
    // User 0 is compared as text, after parseInt64 has turned away ids that are not numbers.
    if (!parseInt64(id) || id == "0") continue;
    // With a single colon both positions are equal and the rest is the name: "10:Work" gives "Work
    // (10)".
    std::string_view name =
        nameEnd > idEnd ? body.substr(idEnd + 1, nameEnd - idEnd - 1) : body.substr(idEnd + 1);
    users.push_back(std::string(trimSpace(name)) + " (" + std::string(id) + ")");
  }
  return users;
}

std::vector<std::string> diagnosisLines(const Diagnosis& d) {
  std::string cause = "原因：" + d.cause;
  // The detail is stored raw, so it goes through printable here, where it joins the line to be
  // shown.
  if (!d.detail.empty()) cause += "（手机答复：" + printable(d.detail) + "）";
  return {cause, "处理：" + d.action};
}

}  // namespace talvorn
