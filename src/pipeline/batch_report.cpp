#include "pipeline/batch_report.h"

#include <algorithm>
#include <cstdio>

#include "core/text.h"

namespace talvorn {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string csvCell(std::string_view cell, bool guardFormula = true) {
  std::string text(cell);
  // A spreadsheet would run "=…", "+…", "-…" and "@…" as formulas; a phone's model or adb's
  // message must stay text.
  if (guardFormula && !text.empty() &&
      std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
    text.insert(0, "'");
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The serial as a spreadsheet's text formula; its quotes doubled inside the literal.
std::string textFormula(std::string_view cell) {
  std::string out = "=\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<std::string> summaryHeader() {
  return {"序号", "序列号", "型号", "Android 版本", "安装结果", "深度模式", "用时（秒）", "说明"};
}

std::vector<std::string> summaryRow(const PhoneRecord& r) {
  return {std::to_string(r.number), shownLine(r.serial), shownLine(r.model),
          shownLine(r.release),      r.install,           r.deepMode,
          std::to_string(r.seconds), shownLine(r.reason)};
}

std::string formatTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = "    ";
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - displayWidth(row[i]) + 2, ' ');
    }
    while (line.size() > 4 && line.back() == ' ') line.pop_back();  // empty cells at the end
    out += line + "\n";
  }
  return out;
}

std::string csvBytes(const std::vector<std::vector<std::string>>& rows, size_t textColumn) {
  std::string out(kUtf8Bom);
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      out += r > 0 && i == textColumn ? csvCell(textFormula(row[i]), false) : csvCell(row[i]);
    }
    out += "\r\n";
  }
  return out;
}

std::string csvFileName(const std::tm& t, int attempt) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string name = std::string("talvorn-batch-") + stamp;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return name + ".csv";
}

}  // namespace talvorn
