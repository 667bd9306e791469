#include "app/apk_trust.h"

#include <algorithm>

namespace talvorn {

std::vector<std::string> signerList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

Status acceptSigners(const ApkFacts& facts, const std::vector<std::string>& pinned) {
  if (pinned.empty()) return std::nullopt;
  if (facts.signers.empty())
    return Error("APK 没有 v2/v3 签名，本版本只安装 Talvorn 官方签名的 APK");
  // The older phones' signers count as much as the newer ones': either may update the app.
  for (const auto* signers : {&facts.signers, &facts.olderSigners})
    for (const std::string& signer : *signers) {
      if (std::find(pinned.begin(), pinned.end(), signer) == pinned.end())
        return Error("APK 的签名者不是 Talvorn（签名证书 SHA-256：" + signer +
                     "），本版本只安装 Talvorn 官方签名的 APK");
    }
  return std::nullopt;
}

Status checkApk(Context& ctx, const std::string& path, const std::string& wantSha, ApkFacts& facts,
                std::unique_ptr<ReadableFile>* hold) {
  std::unique_ptr<ReadableFile> file;
  if (Status err = ctx.sys.fs.openRead(path, file)) return err;
  if (Status err = inspectApk(*file, facts)) return err;
  if (!wantSha.empty() && facts.sha256 != wantSha)
    return Error("APK 文件与校验过的不一致（SHA-256 不符，可能已被替换）：" + path);
  if (Status err = acceptSigners(facts, ctx.session.pinnedSigners)) return err;
  if (hold != nullptr) *hold = std::move(file);
  return std::nullopt;
}

}  // namespace talvorn
