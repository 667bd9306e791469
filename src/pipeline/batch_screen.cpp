#include "pipeline/batch_screen.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "pipeline/batch_report.h"

namespace talvorn {

namespace {

// A window that does not say its width is taken as the narrowest console in use.
constexpr size_t kDefaultColumns = 80;

std::string seconds(int64_t s) { return std::to_string(s) + " 秒"; }

// `text` in `columns`, its start cut (with "…") rather than its end.
std::string keepEnd(std::string_view text, size_t columns) {
  if (displayWidth(text) <= columns) return std::string(text);
  size_t i = 0;
  while (i < text.size() && displayWidth(text.substr(i)) + 1 > columns) {
    char32_t c = 0;
    const size_t len = decodeUtf8(text, i, c);
    i += len == 0 ? 1 : len;
  }
  return "…" + std::string(text.substr(i));
}

}  // namespace

std::vector<std::string> boardLines(const BoardCounts& counts, const std::vector<BoardPhone>& phones,
                                    size_t columns) {
  const size_t fit = columns > 1 ? columns - 1 : 1;
  std::vector<std::string> out;
  out.push_back(fitWidth("  [本批] 完成 " + std::to_string(counts.done) + " 台，未完成 " +
                             std::to_string(counts.notDone) + " 台，进行中 " + std::to_string(counts.running) +
                             " 台，等待 " + std::to_string(counts.waiting) + " 台",
                         fit));
  size_t needs = 0, more = 0;
  std::string running;
  for (const BoardPhone& p : phones) {
    std::string what;
    switch (p.need) {
      case BoardPhone::Need::NotAllowed: what = "未就绪：" + p.text; break;
      case BoardPhone::Need::Asking: what = "等待回答：见下方问题"; break;
      case BoardPhone::Need::Stalled:
        what = seconds(p.seconds) + "无进展（" + p.text + "）：" + stallAdvice(p.text);
        break;
      case BoardPhone::Need::Failed: what = "✘ " + p.text; break;
      case BoardPhone::Need::Running:
        running += (running.empty() ? "" : "；") + p.label + " " + p.text + " " + seconds(p.seconds);
        continue;
    }
    if (needs == kBoardNeeds) {
      ++more;
      continue;
    }
    ++needs;
    out.push_back(fitWidth("  " + p.label + "  " + what, fit));
  }
  if (more > 0) out.push_back(fitWidth("  另有 " + std::to_string(more) + " 台需要处理（见上方各行）", fit));
  if (!running.empty()) out.push_back(fitWidth("  进行中：" + running, fit));
  return out;
}

std::string stallAdvice(std::string_view step) {
  if (step == "安装") return "看手机屏幕上是否有「允许安装」弹窗、是否已锁屏；USB 线是否松动";
  return "看手机屏幕是否亮着、有无弹窗；USB 线是否松动";
}

void BatchConsole::write(std::string_view text) {
  if (text.empty()) return;
  if (boardShown()) {
    eraseBoard();
  } else {
    eraseLive();
  }
  lastOutput_ = clock_.now();  // the quiet starts as the text is shown, not later
  midLine_ = text.back() != '\n';
  inner_.write(text);
  if (!midLine_ && boardShown()) drawBoard();
}

std::optional<std::string> BatchConsole::readLine() {
  eraseLive();
  midLine_ = false;  // the operator's Enter ended the line
  return inner_.readLine();
}

size_t BatchConsole::width() const {
  const int c = inner_.columns();
  return c > 0 ? static_cast<size_t>(c) : kDefaultColumns;
}

void BatchConsole::setBoard(std::vector<std::string> lines, std::string prompt) {
  if (!boardShown() || (lines == board_ && prompt == prompt_)) return;
  board_ = std::move(lines);
  prompt_ = std::move(prompt);
  if (midLine_) return;  // drawn once the line is ended
  eraseBoard();
  drawBoard();
}

void BatchConsole::answered() {
  // The terminal echoed the answer and its Enter: the cursor went down one line.
  if (boardOnScreen_ > 0 && inner_.inputInteractive()) ++boardOnScreen_;
  prompt_.clear();
  midLine_ = false;  // the operator's Enter ended the line
}

void BatchConsole::dropBoard() {
  eraseBoard();
  board_.clear();
  prompt_.clear();
}

void BatchConsole::eraseBoard() {
  if (boardOnScreen_ == 0) return;
  std::string frame = "\r";
  if (boardOnScreen_ > 1) frame += "\x1b[" + std::to_string(boardOnScreen_ - 1) + "A";
  inner_.write(frame + "\x1b[J");
  boardOnScreen_ = 0;
}

void BatchConsole::drawBoard() {
  if (board_.empty() && prompt_.empty()) return;
  const size_t fit = width() - 1;
  std::string frame;
  for (size_t i = 0; i < board_.size(); ++i) {
    frame += fitWidth(board_[i], fit);
    if (i + 1 < board_.size() || !prompt_.empty()) frame += "\n";
  }
  // The question keeps its end, where the answer is typed.
  if (!prompt_.empty()) frame += keepEnd(prompt_, fit);
  inner_.write(frame);
  boardOnScreen_ = board_.size() + (prompt_.empty() ? 0 : 1);
}

}  // namespace talvorn
