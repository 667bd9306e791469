#pragma once

// What a batch keeps about each phone, and the two forms of its summary: the table on the
// console and the CSV file in the work directory. Pure functions; writing the file is the
// caller's.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace talvorn {

// Outcomes in the install and deep-mode columns.
inline constexpr char kResultInstalled[] = "成功";
inline constexpr char kResultUpToDate[] = "已是最新";
inline constexpr char kResultActivated[] = "已激活";
inline constexpr char kResultStandardMode[] = "标准模式";
inline constexpr char kResultFailed[] = "失败";
inline constexpr char kResultNotRun[] = "未执行";
inline constexpr char kResultInterrupted[] = "已中断";

// The summary's column of running numbers, and that of serials (kept as text in the file).
inline constexpr size_t kNumberColumn = 0;
inline constexpr size_t kSerialColumn = 1;

// One phone of the batch, known by its running number (the order it was first seen in).
struct PhoneRecord {
  int number = 0;
  std::string serial;
  std::string model;     // as the phone answered ("?" when it did not)
  std::string release;   // the Android release, likewise
  std::string install;   // one of the outcomes above
  std::string deepMode;  // likewise
  int64_t seconds = 0;   // from the first question to the phone to its last, rounded
  std::string reason;    // why the phone is not done; empty when it is
  bool stopped = false;  // the batch ended its commands (given up, or the batch ended)

  bool done() const { return reason.empty(); }
};

// The column titles, shared by the table and the file.
std::vector<std::string> summaryHeader();

// A record as the row of both forms: outside text (the phone's answers, adb's messages) made
// printable, on one line, cut to about 200 characters.
std::vector<std::string> summaryRow(const PhoneRecord& record);

// Columns in the width a console gives them (two columns for each wide East Asian
// character), two blanks apart, each line indented by four and ending in "\n"; nothing
// trails a line's last cell.
std::string formatTable(const std::vector<std::vector<std::string>>& rows);

// The file's bytes: a UTF-8 byte-order mark (spreadsheet programs read the Chinese right),
// then each row with CRLF line ends; a cell with a comma, a quote or a line break is quoted,
// its quotes doubled, and a text that a spreadsheet would take for a formula gets a leading
// apostrophe. Below the first row, the cells of column `textColumn` are written as the
// text formula ="…", so that a spreadsheet keeps a serial of digits as it is (no number,
// no lost digits, no date).
std::string csvBytes(const std::vector<std::vector<std::string>>& rows,
                     size_t textColumn = static_cast<size_t>(-1));

// "talvorn-batch-YYYYMMDD-HHMMSS.csv" for the batch's local start time; from the second
// attempt on (a batch in the same second), "-<attempt>" before ".csv".
std::string csvFileName(const std::tm& started, int attempt);



}  // namespace talvorn
