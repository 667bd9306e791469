#include "pipeline/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "adb/adb.h"
#include "adb/devices.h"
#include "app/install.h"
#include "app/owner.h"
#include "app/verify.h"
#include "core/paths.h"
#include "core/prompts.h"
#include "core/text.h"
#include "pipeline/admin.h"
#include "pipeline/batch_limits.h"
#include "pipeline/batch_screen.h"
#include "pipeline/phone_console.h"
#include "pipeline/phone_run.h"
#include "steps.h"

namespace talvorn {

namespace {

using namespace std::chrono_literals;

constexpr char kBatchBannerLine[] = "  批量模式 · 逐台配置新接入的手机\n";
constexpr char kPhonesTitle[] = "逐台配置手机";
constexpr char kSummaryTitle[] = "批量汇总";
constexpr char kWaitQuestion[] = "    继续等待下一台手机？（输入 n 结束本批并显示汇总）";
constexpr char kSideBySideLine[] =
    "    可同时连接多台手机，每台就绪即开始配置；每行开头的 #序号 是接入顺序，后面是序列号\n";
constexpr char kHandledText[] = "本批已配置过这台手机；如需重新配置，请另开一批\n";
constexpr char kInterruptedLine[] = "    已收到中断，本批结束：进行中的手机记为「已中断」\n";
constexpr char kInterruptedReason[] = "配置中途被中断，请另开一批重新配置这台手机";
constexpr char kNotStartedReason[] = "本批结束时尚未开始配置：另开一批配置这台手机";
constexpr char kOpenFolderQuestion[] = "    打开汇总表所在的文件夹？";
constexpr char kResultGivenUp[] = "已放弃";

constexpr char kRetryListingLine[] = "（稍后重试，共试 3 次）\n";
constexpr char kNotDoneTitle[] = "    未完成的手机：\n";

// Phones are numbered in the order the batch first sees them: a scan every second keeps that
// the order they were plugged in at a person's pace (adb lists one scan's phones by serial).
constexpr auto kScanPause = 1s;
// A listing that fails is tried again twice, this far apart, before the batch gives up: an
// adb server restarted by another program is back within seconds.
constexpr int kListingTries = 3;
constexpr auto kListingRetryPause = 5s;
// With nothing to do: a dot every 3 seconds, the question after 45.
constexpr auto kWaitTimeout = 45s;
constexpr auto kDotPause = 3s;
// How long the main thread waits for news (a phone, a typed line) before it looks at the
// clock again.
constexpr auto kSlice = 200ms;
// Quiet that brings the status: a line on a pipe (at most one per period), the live line on
// a terminal that cannot redraw.
constexpr auto kStatusPeriod = 30s;
constexpr auto kLiveQuiet = 3s;
// Phones named on the live line; the rest are counted.
constexpr size_t kLivePhones = 3;
// A phone without a new step this long is shown with what to check; when every running
// phone is so and nothing else is to be done, the teacher is asked (again after as long).
constexpr auto kInstallStall = 90s;
constexpr auto kOtherStall = 60s;
// A command that its own limit ends this soon says so itself: no stall is named for it.
constexpr auto kStallMargin = 30s;
// How long the end waits for stopped phones to come back with their records.
constexpr auto kStopWait = 3s;
// Lines of a phone kept for the question it asks on the board.
constexpr size_t kRecentLines = 12;

int64_t roundedSeconds(Duration d) {
  return (std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 500) / 1000;
}

size_t countDone(const std::vector<PhoneRecord>& records) {
  return static_cast<size_t>(
      std::count_if(records.begin(), records.end(), [](const PhoneRecord& r) { return r.done(); }));
}

// "完成 2 台，未完成 1 台"
std::string tally(const std::vector<PhoneRecord>& records) {
  const size_t done = countDone(records);
  return "完成 " + std::to_string(done) + " 台，未完成 " + std::to_string(records.size() - done) + " 台";
}

// How the batch ended.
enum class Ending { Normal, Interrupted, ListingFailed };

// The batch's last line: what happened, never "all done" when a phone is not.
std::string closingLine(const std::vector<PhoneRecord>& records, Ending ending) {
  std::string what;
  if (ending == Ending::Interrupted)
    what = "本批已中断：" + tally(records);
  else if (ending == Ending::ListingFailed)
    what = "本批因错误结束：" + tally(records);
  else if (records.empty())
    what = "本批结束：没有配置任何手机";
  else if (countDone(records) == records.size())
    what = "本批结束：" + std::to_string(records.size()) + " 台全部完成";
  else
    what = "本批结束：" + tally(records);
  return "\n==== " + what + " ====\n";
}

// The deep-mode decision for every phone of the batch, after the usual reminders.
bool askDeepMode(Console& console) {
  console.write(kOwnerReminders);
  if (confirm(console, "    确认本批每台手机都执行 set-device-owner？")) return true;
  console.write("    本批手机将以「标准模式」配置（不执行 set-device-owner）\n");
  return false;
}

// The phones not done, one line each under the closing line: what the teacher acts on.
std::string notDoneLines(const std::vector<PhoneRecord>& records) {
  std::string out;
  for (const PhoneRecord& r : records) {
    if (r.done()) continue;
    out += "    #" + std::to_string(r.number) + " " + shownLine(r.serial, 40) + "  " + shownLine(r.reason) + "\n";
  }
  return out.empty() ? out : kNotDoneTitle + out;
}

// A phone listed but not ready, in the phone's terms (not adb's), and what to do on it.
struct NotReadyWords {
  std::string words, action;
};
NotReadyWords notReadyWords(std::string_view state) {
  if (state == "unauthorized") return {"未授权调试", "解锁手机，在「允许 USB 调试」弹窗中点「允许」"};
  if (state == "offline") return {"连接失效", "换一个 USB 接口或一根数据线重新插好"};
  if (state == "no permissions") return {"电脑无 USB 访问权限", "按屏幕上的提示取得 USB 访问权限"};
  return {"处于「" + shownValue(state) + "」状态", "将手机正常开机并解锁"};
}

// Why a phone that was listed but never ready is not done, with what to do.
std::string notReadyReason(std::string_view state) {
  const NotReadyWords w = notReadyWords(state);
  return "手机未就绪（" + w.words + "），本批未配置：" + w.action + "，然后另开一批配置";
}

// Writes the CSV through a temporary file, so that no half-written file is ever left under
// the final name, and no temporary file after a failure. An empty `path` is chosen here (a
// name of its own for batches started in the same second) and kept for later writes.
Status saveCsv(Context& ctx, const std::string& bytes, const std::tm& started, std::string& path) {
  Fs& fs = ctx.sys.fs;
  if (path.empty()) {
    for (int attempt = 1; attempt <= 100; ++attempt) {
      path = joinPath(ctx.session.workDir, csvFileName(started, attempt));
      if (fs.stat(path).state == PathState::Missing) break;
    }
  }
  const std::string tmp = path + ".tmp";
  (void)fs.removeFile(tmp);  // a leftover of a batch that died, or a link in the way
  std::unique_ptr<WritableFile> file;
  if (Status err = fs.createFile(tmp, 0666, false, CreateMode::Exclusive, file)) return err;
  Status written = file->write(bytes);
  file.reset();
  if (!written) written = fs.rename(tmp, path);
  if (written) (void)fs.removeFile(tmp);
  return written;
}

// The batch's own questions, beside the phones' (known by their numbers, from 1).
constexpr int kWaitAsk = 0;
constexpr int kGiveUpAsk = -1;

// The phones' part of a batch, on the main thread: scans, starts, records and asks, one
// question at a time, and never waits for an answer.
class Batch {
 public:
  Batch(Context& ctx, const BatchPlan& plan, const BatchOptions& options, const std::tm& started)
      : ctx_(ctx),
        out_(ctx.sys.console, ctx.sys.clock),
        loop_{System{out_, ctx.sys.processes, ctx.sys.http, ctx.sys.fs, ctx.sys.clock, ctx.sys.env,
                     ctx.sys.elevation, ctx.sys.ports, ctx.sys.platform},
              ctx.session},
        plan_(plan),
        options_(options),
        started_(started),
        hub_(std::make_shared<PhoneHub>()) {}

  // The phones until the operator stops, input ends, the listing fails or an interrupt
  // comes; then the summary and the closing lines. Returns the exit status.
  int run();

 private:
  enum class State { NotReady, Queued, Running, Finished };
  struct Phone {
    int number = 0;
    std::string serial;
    std::string label;
    State state = State::NotReady;
    std::string notReadyState;  // as last named
    bool sharedSerial = false;  // listed more than once: two phones report this serial
    std::string partial;        // the start of a line not yet ended
    std::deque<std::string> recent;  // its last lines, shown with its question on the board
    TimePoint began{};
    PhoneRecord record;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    bool givenUp = false;
    std::string givenUpIn;  // the step it was given up in
    TimePoint stallShown{};  // the start of the step last said to make no progress
  };
  struct Question {
    int asker = kWaitAsk;  // a phone's number, or one of the batch's own
    std::string prompt;
    // Kept open at the bottom of the board while phones work, so that the teacher can end
    // the batch at any moment; any other question takes its place.
    bool standing = false;
  };
  // What a running phone is doing, and whether it has stopped making progress.
  struct Progress {
    std::string step;
    Duration in{};
    bool stalled = false;
  };

  bool interrupted() const { return options_.interrupts && options_.interrupts->pending(); }
  Phone& phone(int number) { return phones_.at(number); }
  Phone& see(const std::string& serial);
  void scan();
  void startQueued();
  void start(Phone& p);
  void handle(std::deque<PhoneHub::Event> events);
  void showText(Phone& p, std::string_view text);
  std::optional<std::string> readHere();
  void wantLine();
  void takeLine();
  void finished(Phone& p, PhoneRecord record);
  void ask(int asker, std::string prompt);
  void openQuestion();
  void answer(std::optional<std::string> line);
  bool decide();
  void idle();
  std::string giveUpPrompt();
  bool standingWanted();
  bool notReadyAttached();
  Progress progress(Phone& p, TimePoint now);
  bool allRunningStalled(TimePoint now);
  void watchStalls();
  void giveUp();
  void show();
  std::string statusText(size_t named);
  std::vector<BoardPhone> boardPhones();
  void pause();
  std::vector<PhoneRecord> records(bool final);
  void saveProgress();
  void log(std::string_view text);
  int finish(Ending ending);
  void stopRunning(bool interrupted);
  void offerFolder(const std::string& path);
  std::string tag(const Phone& p) const { return "    [" + p.label + "] "; }

  Context& ctx_;
  BatchConsole out_;
  Context loop_;  // the main thread's context: its console is out_
  BatchPlan plan_;
  const BatchOptions& options_;
  std::tm started_;
  std::shared_ptr<PhoneHub> hub_;
  std::unique_ptr<LinePump> pump_;

  std::map<int, Phone> phones_;            // by running number
  std::map<std::string, int> numbers_;     // serial → running number
  std::vector<int> queue_;                 // ready, waiting for a free place
  size_t running_ = 0;
  std::deque<Question> questions_;         // waiting their turn, first come first asked
  std::optional<Question> open_;           // shown, its answer being read
  bool inputEnded_ = false;
  bool awaitingLine_ = false;  // a line is asked of the reader and not handled yet
  // A line that came when no question was shown (the one it was read for went), or the end of
  // input (an empty inner optional): it answers the next question.
  std::optional<std::optional<std::string>> early_;
  bool stopTaking_ = false;                // "n" to the wait question: no new phones
  bool listingFailed_ = false;
  int listingFailures_ = 0;  // failed listings in a row
  bool guideShown_ = false;
  bool workedSinceWait_ = false;
  bool idle_ = false;        // waiting with nothing to do: dots until idleUntil_
  TimePoint idleUntil_{};
  TimePoint nextDot_{};
  TimePoint nextScan_{};
  TimePoint lastStatus_{};
  TimePoint stallAskAfter_{};  // the teacher said wait on: not asked again before
  DeviceScan lastScan_;
  std::string csvPath_;
  Status csvError_;
  bool csvErrorShown_ = false;
  std::unique_ptr<WritableFile> log_;
  std::string logPath_;
  Status logError_;
  bool logErrorShown_ = false;
};

Batch::Phone& Batch::see(const std::string& serial) {
  auto [it, isNew] = numbers_.try_emplace(serial, static_cast<int>(phones_.size()) + 1);
  Phone& p = phones_[it->second];
  if (!isNew) return p;
  p.number = it->second;
  p.serial = serial;
  p.label = phoneLabel(p.number, serial);
  return p;
}

void Batch::scan() {
  DeviceScan found = scanDevices(loop_);
  nextScan_ = ctx_.sys.clock.now() + kScanPause;
  if (found.error) {
    out_.endLine();
    if (++listingFailures_ < kListingTries) {
      // Said once, as the trouble starts; the tries that follow say nothing until the last.
      if (listingFailures_ == 1) out_.write("    " + found.error->message() + kRetryListingLine);
      nextScan_ = ctx_.sys.clock.now() + kListingRetryPause;
      return;
    }
    printFailure(out_, *found.error);
    listingFailed_ = true;
    return;
  }
  listingFailures_ = 0;
  std::map<std::string, int> times;
  for (const std::string& serial : found.listed) {
    (void)see(serial);  // numbered as listed
    ++times[serial];
  }
  for (auto& [serial, count] : times) {
    Phone& p = see(serial);
    const bool shared = count > 1;
    if (p.sharedSerial == shared) continue;
    p.sharedSerial = shared;
    // Two phones on one serial cannot be told apart by any adb command: neither is touched
    // while both are attached. One already started goes on; it was alone when it started.
    if (!shared || (p.state != State::NotReady && p.state != State::Queued)) continue;
    if (p.state == State::Queued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), p.number));
      p.state = State::NotReady;
    }
    const std::string line = tag(p) + "两台手机报告同一个序列号 " + shownValue(serial) + "：一次只接其中一台\n";
    out_.endLine();
    out_.write(line);
    log(line);
  }
  for (const std::string& serial : found.ready) {
    Phone& p = see(serial);
    if (p.state != State::NotReady || p.sharedSerial) continue;
    p.state = State::Queued;
    queue_.push_back(p.number);
  }
  for (const NotReadyPhone& listed : found.notReady) {
    Phone& p = see(listed.serial);
    if (p.state != State::NotReady || p.sharedSerial || p.notReadyState == listed.state) continue;
    p.notReadyState = listed.state;
    const std::string line = tag(p) + printable(notReadyHint(listed.state)) + "\n";
    log(line);
    if (out_.boardShown()) continue;  // the board names it, with what to do
    out_.endLine();
    out_.write(line);
  }
  lastScan_ = std::move(found);
}

void Batch::startQueued() {
  const size_t parallel = static_cast<size_t>(std::max(1, options_.parallelPhones));
  while (!queue_.empty() && running_ < parallel) {
    Phone& p = phone(queue_.front());
    queue_.erase(queue_.begin());
    start(p);
  }
}

// The console of a phone configured on the main thread (no worker could be started): its
// lines go the usual way and its question is asked at once, the others waiting meanwhile.
class InlineConsole : public Console {
 public:
  using Show = std::function<void(std::string_view)>;
  using Ask = std::function<std::optional<std::string>()>;
  InlineConsole(Show show, Ask ask) : show_(std::move(show)), ask_(std::move(ask)) {}
  void write(std::string_view text) override { show_(text); }
  std::optional<std::string> readLine() override { return ask_(); }
  bool interactive() const override { return false; }
  bool inputInteractive() const override { return false; }
  bool ownsWindow() const override { return false; }

 private:
  Show show_;
  Ask ask_;
};

void Batch::start(Phone& p) {
  p.state = State::Running;
  p.began = ctx_.sys.clock.now();
  ++running_;
  workedSinceWait_ = true;
  const int number = p.number;
  const std::string serial = p.serial;
  const std::string label = p.label;
  auto stop = [flag = p.stop] { return flag->load(); };
  // The worker owns copies of what it reads and shares the hub; it touches nothing of the
  // batch's own, which may be gone when an interrupt ended the batch first.
  auto work = [hub = hub_, sys = ctx_.sys, session = ctx_.session, plan = plan_, number, serial, label, stop] {
    HubConsole toHub(*hub, number);
    PhoneTagConsole tagged(toHub, label);
    hub->finish(number, runPhone(sys, session, tagged, *hub, number, serial, plan, stop));
  };
  if (options_.startThread && options_.startThread(work)) return;
  // No thread to be had: this phone is configured here, the others wait meanwhile.
  InlineConsole direct([this, number](std::string_view text) { showText(phone(number), text); },
                       [this, number]() -> std::optional<std::string> {
                         Phone& self = phone(number);
                         out_.endLine();
                         const std::string prompt = printable(std::exchange(self.partial, std::string()));
                         out_.write(prompt);
                         log(prompt);
                         std::optional<std::string> line = readHere();
                         out_.answered();
                         log((line ? printable(*line) : std::string()) + "\n");
                         return line;
                       });
  PhoneTagConsole tagged(direct, label);
  hub_->finish(number, runPhone(ctx_.sys, ctx_.session, tagged, *hub_, number, serial, plan_, stop));
}

void Batch::wantLine() {
  if (early_ || awaitingLine_) return;  // one read at a time; a line read already answers first
  if (!pump_) pump_ = std::make_unique<LinePump>(ctx_.sys.console, hub_);
  pump_->request();
  awaitingLine_ = true;
}

std::optional<std::string> Batch::readHere() {
  // Through the reader, which may be in a read already (one reader of the console at a time);
  // what else comes meanwhile waits for the main loop.
  if (early_) return *std::exchange(early_, std::nullopt);
  wantLine();
  std::deque<PhoneHub::Event> others;
  for (;;) {
    std::deque<PhoneHub::Event> events = hub_->take(kSlice);
    while (!events.empty()) {
      PhoneHub::Event e = std::move(events.front());
      events.pop_front();
      if (!e.typed) {
        others.push_back(std::move(e));
        continue;
      }
      awaitingLine_ = false;
      if (e.inputEnded) inputEnded_ = true;
      std::optional<std::string> line;
      if (!e.inputEnded) line = std::move(e.text);
      for (PhoneHub::Event& later : events) others.push_back(std::move(later));
      hub_->putBack(std::move(others));
      return line;
    }
  }
}

void Batch::showText(Phone& p, std::string_view text) {
  p.partial.append(text);
  const size_t nl = p.partial.rfind('\n');
  if (nl == std::string::npos) return;
  std::string lines = p.partial.substr(0, nl + 1);
  p.partial.erase(0, nl + 1);
  log(lines);
  for (std::string_view line : splitLines(std::string_view(lines).substr(0, lines.size() - 1))) {
    p.recent.emplace_back(line);
    if (p.recent.size() > kRecentLines) p.recent.pop_front();
  }
  if (out_.boardShown()) return;  // in the log; the board and the phone's last line say the rest
  out_.endLine();
  out_.write(lines);
}

void Batch::handle(std::deque<PhoneHub::Event> events) {
  for (PhoneHub::Event& e : events) {
    if (e.typed) {
      awaitingLine_ = false;
      if (e.inputEnded) inputEnded_ = true;
      std::optional<std::string> line;
      if (!e.inputEnded) line = std::move(e.text);
      // Read while no question was shown (the one it was read for went): it answers the next.
      if (open_)
        answer(std::move(line));
      else
        early_ = std::move(line);
      continue;
    }
    Phone& p = phone(e.phone);
    if (!e.text.empty()) showText(p, e.text);
    if (e.question) questions_.push_back(Question{e.phone, ""});
    if (e.record) finished(p, std::move(*e.record));
  }
}

void Batch::finished(Phone& p, PhoneRecord record) {
  if (p.state != State::Running) return;  // recorded as interrupted already
  if (!p.partial.empty()) showText(p, "\n");
  if (record.stopped) {
    // Its commands were ended by the batch: what it reached stays, the rest says why.
    for (std::string* column : {&record.install, &record.deepMode})
      if (*column == kResultNotRun || *column == kResultFailed) *column = p.givenUp ? kResultGivenUp : kResultInterrupted;
    if (p.givenUp) {
      record.reason = "已放弃（手机无响应，停在「" + p.givenUpIn + "」）：查看手机屏幕和 USB 线后另开一批配置";
    } else {
      record.reason = kInterruptedReason;
    }
  }
  p.record = std::move(record);
  p.state = State::Finished;
  --running_;
  if (out_.boardShown()) {
    const PhoneRecord& r = p.record;
    out_.write(tag(p) + (r.done() ? "✔ " + shownValue(r.model) + " Android " + shownValue(r.release)
                                  : "✘ " + shownLine(r.reason, 60)) +
               " 用时 " + std::to_string(r.seconds) + " 秒\n");
  }
  saveProgress();
  if (!csvError_) {
    csvErrorShown_ = false;
  } else if (!csvErrorShown_) {
    // Said at once and once: the next phone's end tries again.
    csvErrorShown_ = true;
    out_.endLine();
    printFailure(out_, Error("汇总表暂未能保存（" + csvPath_ + "）: " + csvError_->message() + "；下一台手机完成后再试"));
  }
  if (logError_ && !logErrorShown_) {
    logErrorShown_ = true;
    out_.endLine();
    printFailure(out_, Error("日志暂未能保存（" + logPath_ + "）: " + logError_->message() + "；下一台手机完成后再试"));
  }
  if (logError_) {
    log_.reset();
    logError_.reset();  // opened again by the next line
  }
  nextScan_ = ctx_.sys.clock.now();  // phones plugged in meanwhile, or the end
}

void Batch::ask(int asker, std::string prompt) { questions_.push_back(Question{asker, std::move(prompt)}); }

void Batch::openQuestion() {
  // A standing question gives way to any other, and goes once nothing is left to stand for:
  // the line being read answers whatever is shown when it comes (the teacher sees the
  // question change), or nothing.
  if (open_ && open_->standing && (!questions_.empty() || !standingWanted())) open_.reset();
  if (!open_ && questions_.empty() && standingWanted()) {
    open_ = Question{kWaitAsk, std::string(kWaitQuestion) + " (y/n): ", true};
    takeLine();
    return;
  }
  if (open_ || questions_.empty()) return;
  Question q = std::move(questions_.front());
  questions_.pop_front();
  if (q.asker > 0) {
    Phone& p = phone(q.asker);
    q.prompt = printable(std::exchange(p.partial, std::string()));
    if (out_.boardShown()) {
      // What the phone said up to its question: the teacher acts on it.
      std::string context;
      for (const std::string& line : p.recent) context += line + "\n";
      p.recent.clear();
      out_.write(context);
    }
  } else {
    q.prompt += " (y/n): ";
  }
  log(q.prompt);
  if (out_.boardShown()) {
    open_ = std::move(q);
    show();
  } else {
    out_.endLine();
    out_.write(q.prompt);
    open_ = std::move(q);
  }
  takeLine();
}

void Batch::takeLine() {
  if (early_) {
    answer(*std::exchange(early_, std::nullopt));
    return;
  }
  wantLine();
}

void Batch::answer(std::optional<std::string> line) {
  if (!open_) return;
  const Question q = std::move(*open_);
  open_.reset();
  out_.answered();
  if (q.standing) log(q.prompt);  // said only now: it stood open all along
  log((line ? printable(*line) : std::string()) + "\n");
  if (q.asker > 0) {
    hub_->answer(q.asker, std::move(line));
    return;
  }
  const TimePoint now = ctx_.sys.clock.now();
  const bool yes = line && isYes(*line);
  if (yes) {
    stallAskAfter_ = now + kOtherStall;
    return;
  }
  if (q.asker == kGiveUpAsk) {
    // Input that ended gives nobody up: the phones' own limits end what hangs.
    if (line) giveUp();
    return;
  }
  stopTaking_ = true;
  if (running_ > 0) {
    out_.endLine();
    out_.write("    本批不再接新手机；进行中的 " + std::to_string(running_) + " 台完成后显示汇总\n");
    stallAskAfter_ = {};
  }
}

bool Batch::notReadyAttached() {
  for (const std::string& serial : lastScan_.listed)
    if (phone(numbers_.at(serial)).state == State::NotReady) return true;
  return false;
}

Batch::Progress Batch::progress(Phone& p, TimePoint now) {
  PhoneHub::Activity a = hub_->activity(p.number).value_or(PhoneHub::Activity{"开始配置", kUnstatedLimit, p.began});
  Progress out{a.step, now - a.since, false};
  out.stalled = out.in >= (a.step == "安装" ? kInstallStall : kOtherStall) &&
                a.limit - out.in >= kStallMargin;
  return out;
}

bool Batch::allRunningStalled(TimePoint now) {
  bool any = false;
  for (auto& [number, p] : phones_) {
    if (p.state != State::Running || p.givenUp) continue;
    if (open_ && open_->asker == number) return false;  // it waits for the teacher, not the phone
    for (const Question& q : questions_)
      if (q.asker == number) return false;
    if (!progress(p, now).stalled) return false;
    any = true;
  }
  return any;
}

void Batch::watchStalls() {
  if (out_.boardShown()) return;  // the board shows them
  const TimePoint now = ctx_.sys.clock.now();
  for (auto& [number, p] : phones_) {
    if (p.state != State::Running || p.givenUp) continue;
    const Progress g = progress(p, now);
    if (!g.stalled) continue;
    const TimePoint since = now - g.in;
    if (p.stallShown == since) continue;
    p.stallShown = since;
    const std::string line = tag(p) + std::to_string(roundedSeconds(g.in)) + " 秒无进展（" + g.step + "）：" +
                             stallAdvice(g.step) + "\n";
    out_.endLine();
    out_.write(line);
    log(line);
  }
}

void Batch::giveUp() {
  std::string given;
  for (auto& [number, p] : phones_) {
    if (p.state != State::Running || p.givenUp) continue;
    p.givenUp = true;
    p.givenUpIn = progress(p, ctx_.sys.clock.now()).step;
    p.stop->store(true);
    given += (given.empty() ? "" : "、") + p.label;
  }
  if (given.empty()) return;
  stopTaking_ = true;
  out_.endLine();
  out_.write("    已放弃：" + given + "（记为未完成）\n");
}

bool Batch::decide() {
  const TimePoint now = ctx_.sys.clock.now();
  const bool asking = open_ || !questions_.empty();
  if (running_ == 0 && queue_.empty()) {
    if (listingFailed_) return false;  // said with its cause; nothing can be waited for
    if (stopTaking_) return asking;
    if (asking) return true;
    if (std::exchange(workedSinceWait_, false) && !notReadyAttached()) {
      out_.endLine();
      out_.write("\n    本批已处理 " + std::to_string(records(false).size()) + " 台手机：" + tally(records(false)) +
                 "\n");
      ask(kWaitAsk, kWaitQuestion);
      return true;
    }
    idle();
    return true;
  }
  idle_ = false;
  // Every phone at work has stopped making progress and nothing else can happen: the
  // teacher decides whether to wait on (each of the two questions once in a while).
  if (!asking && !inputEnded_ && queue_.empty() && now >= stallAskAfter_ && allRunningStalled(now)) {
    stallAskAfter_ = now + kOtherStall;
    if (!stopTaking_) {
      ask(kWaitAsk, kWaitQuestion);
    } else {
      ask(kGiveUpAsk, giveUpPrompt());
    }
  }
  return true;
}

std::string Batch::giveUpPrompt() {
  std::string which;
  for (auto& [number, p] : phones_)
    if (p.state == State::Running && !p.givenUp) which += (which.empty() ? "" : "、") + p.label;
  return "    仍有 " + std::to_string(running_) + " 台手机无进展（" + which + "）：继续等待它们？（输入 n 放弃它们并显示汇总）";
}

bool Batch::standingWanted() {
  // Only where a person types at the board (on a pipe, answers come in the order asked), and
  // only until the teacher says no more phones: giving phones up is asked once they stop
  // making progress, as everywhere.
  if (!out_.boardShown() || !out_.inputInteractive() || inputEnded_ || stopTaking_ || running_ == 0) return false;
  for (auto& [number, p] : phones_)
    if (p.state == State::Running && !p.givenUp) return true;
  return false;
}

void Batch::idle() {
  const TimePoint now = ctx_.sys.clock.now();
  if (!idle_) {
    idle_ = true;
    idleUntil_ = now + kWaitTimeout;
    nextDot_ = now;
  }
  if (now > idleUntil_) {
    idle_ = false;
    out_.endLine();
    std::vector<const Phone*> handled;
    for (const std::string& serial : lastScan_.ready) {
      const Phone* p = &phone(numbers_.at(serial));
      if (std::find(handled.begin(), handled.end(), p) == handled.end()) handled.push_back(p);
    }
    if (notReadyAttached()) {
      // Each was named with its hint when it came; the operator decides whether to wait on.
    } else if (!handled.empty()) {
      // Still attached after it was done: not the guide for a phone that is missing.
      for (const Phone* p : handled) out_.write(tag(*p) + kHandledText);
    } else if (!guideShown_) {
      printPhoneGuide(out_);
      guideShown_ = true;
    }
    ask(kWaitAsk, kWaitQuestion);
    return;
  }
  if (now >= nextDot_) {
    if (!out_.boardShown()) out_.write(".");
    nextDot_ += kDotPause;
  }
}

std::string Batch::statusText(size_t named) {
  const TimePoint now = ctx_.sys.clock.now();
  std::string items;
  size_t shown = 0, busy = 0;
  for (auto& [number, p] : phones_) {
    if (p.state != State::Running) continue;
    ++busy;
    if (shown == named) continue;
    ++shown;
    const Progress g = progress(p, now);
    items += (items.empty() ? "" : "；") + p.label + " " + g.step + " " + std::to_string(roundedSeconds(g.in)) + " 秒";
  }
  if (busy > shown) items += "；另有 " + std::to_string(busy - shown) + " 台";
  return "    进行中 " + std::to_string(busy) + " 台：" + items;
}

std::vector<BoardPhone> Batch::boardPhones() {
  const TimePoint now = ctx_.sys.clock.now();
  std::vector<BoardPhone> out;
  std::vector<BoardPhone> running;
  for (auto& [number, p] : phones_) {
    BoardPhone b;
    b.label = p.label;
    if (p.state == State::NotReady) {
      if (p.notReadyState.empty() && !p.sharedSerial) continue;
      b.need = BoardPhone::Need::NotAllowed;
      b.text = p.sharedSerial ? "两台手机报告同一个序列号：一次只接其中一台" : notReadyWords(p.notReadyState).action;
      // Only while it is attached: one unplugged needs nobody.
      if (std::find(lastScan_.listed.begin(), lastScan_.listed.end(), p.serial) == lastScan_.listed.end()) continue;
    } else if (p.state == State::Finished) {
      if (p.record.done()) continue;
      b.need = BoardPhone::Need::Failed;
      b.text = shownLine(p.record.reason);
    } else if (p.state == State::Running) {
      const int n = number;  // clang 14 cannot capture a structured binding
      const bool asking = (open_ && open_->asker == n) ||
                          std::any_of(questions_.begin(), questions_.end(), [n](const Question& q) { return q.asker == n; });
      const Progress g = progress(p, now);
      b.need = asking ? BoardPhone::Need::Asking : g.stalled ? BoardPhone::Need::Stalled : BoardPhone::Need::Running;
      b.text = g.step;
      b.seconds = roundedSeconds(g.in);
      if (b.need == BoardPhone::Need::Running) {
        running.push_back(std::move(b));
        continue;
      }
    } else {
      continue;  // queued: counted as waiting
    }
    out.push_back(std::move(b));
  }
  out.insert(out.end(), running.begin(), running.end());
  return out;
}

void Batch::show() {
  const TimePoint now = ctx_.sys.clock.now();
  if (out_.boardShown()) {
    BoardCounts counts;
    for (auto& [number, p] : phones_) {
      if (p.state == State::Finished) {
        ++(p.record.done() ? counts.done : counts.notDone);
      } else if (p.state == State::Running) {
        ++counts.running;
      } else if (p.state == State::Queued || !p.notReadyState.empty()) {
        ++counts.waiting;
      }
    }
    std::string prompt = open_ ? open_->prompt : std::string();
    if (!open_ && idle_ && running_ == 0) prompt.clear();
    out_.setBoard(boardLines(counts, boardPhones(), static_cast<size_t>(out_.columns() > 0 ? out_.columns() : 80)),
                  std::move(prompt));
    return;
  }
  if (running_ == 0 || open_) return;
  if (out_.interactive()) {
    if (now - out_.lastOutput() >= kLiveQuiet) out_.drawLive(statusText(kLivePhones));
    return;
  }
  if (now - out_.lastOutput() < kStatusPeriod || now - lastStatus_ < kStatusPeriod) return;
  lastStatus_ = now;
  out_.endLine();
  out_.write(statusText(static_cast<size_t>(-1)) + "\n");
}

void Batch::pause() {
  if (running_ == 0 && !open_ && questions_.empty()) {
    // Nothing can happen but on the clock: the next scan or dot.
    Clock& clock = ctx_.sys.clock;
    const TimePoint now = clock.now();
    TimePoint next = nextScan_;
    if (idle_) next = std::min(next, nextDot_);
    clock.sleep(std::max<Duration>(next - now, 10ms));
    return;
  }
  handle(hub_->take(kSlice));
}

int Batch::run() {
  if (options_.interrupts) options_.interrupts->arm();
  out_.write(std::string("\n>>> ") + kPhonesTitle + "\n");
  out_.write(kConnectPhoneLine);
  out_.write(kSideBySideLine);
  out_.write(kInstallHint);
  scan();
  for (;;) {
    handle(hub_->take(Duration::zero()));
    if (interrupted()) break;
    if (!stopTaking_ && !listingFailed_ && ctx_.sys.clock.now() >= nextScan_) scan();
    if (!stopTaking_) startQueued();
    watchStalls();
    if (!decide()) break;
    openQuestion();
    show();
    pause();
  }
  return finish(interrupted() ? Ending::Interrupted : listingFailed_ ? Ending::ListingFailed : Ending::Normal);
}

std::vector<PhoneRecord> Batch::records(bool final) {
  std::vector<PhoneRecord> out;
  const TimePoint now = ctx_.sys.clock.now();
  for (auto& [number, p] : phones_) {
    if (p.state == State::Finished) {
      out.push_back(p.record);
      continue;
    }
    if (!final) continue;
    PhoneRecord r;
    r.number = number;
    r.serial = p.serial;
    if (p.state == State::NotReady) {
      r.install = r.deepMode = kResultNotRun;
      r.reason = p.sharedSerial ? "两台手机报告同一个序列号，本批未配置：一次只接其中一台，另开一批分别配置"
                                : notReadyReason(p.notReadyState);
    } else if (p.state == State::Queued && !interrupted()) {
      r.install = r.deepMode = kResultNotRun;
      r.reason = kNotStartedReason;
    } else {
      // What the phone had answered before it was cut short stays on record.
      if (std::optional<PhoneHub::Info> info = hub_->info(number)) {
        r.model = info->model;
        r.release = info->release;
      }
      r.install = r.deepMode = kResultInterrupted;
      r.seconds = p.state == State::Running ? roundedSeconds(now - p.began) : 0;
      r.reason = kInterruptedReason;
    }
    out.push_back(std::move(r));
  }
  return out;
}

void Batch::saveProgress() {
  std::vector<std::vector<std::string>> rows{summaryHeader()};
  for (const PhoneRecord& r : records(false)) rows.push_back(summaryRow(r));
  csvError_ = saveCsv(ctx_, csvBytes(rows, kSerialColumn), started_, csvPath_);
}

void Batch::log(std::string_view text) {
  if (text.empty() || logError_) return;
  if (!log_) {
    if (csvPath_.empty()) {
      // The summary's name, chosen now so that the two go together.
      Fs& fs = ctx_.sys.fs;
      for (int attempt = 1; attempt <= 100; ++attempt) {
        csvPath_ = joinPath(ctx_.session.workDir, csvFileName(started_, attempt));
        if (fs.stat(csvPath_).state == PathState::Missing) break;
      }
    }
    logPath_ = csvPath_.substr(0, csvPath_.size() - 4) + ".log";
    if ((logError_ = ctx_.sys.fs.createFile(logPath_, 0666, false, CreateMode::Truncate, log_))) return;
  }
  logError_ = log_->write(text);
}

// Ends the commands of every running phone and waits a little for their records, so that
// their adb clients do not outlive the batch and the record says what was ended.
void Batch::stopRunning(bool interrupted) {
  if (running_ == 0) return;
  for (auto& [number, p] : phones_)
    if (p.state == State::Running) p.stop->store(true);
  // A phone waiting for an answer gets "no" (nobody will answer now), so that it ends too.
  if (open_ && open_->asker > 0) hub_->answer(open_->asker, std::nullopt);
  for (const Question& q : questions_)
    if (q.asker > 0) hub_->answer(q.asker, std::nullopt);
  open_.reset();
  questions_.clear();
  const TimePoint until = std::chrono::steady_clock::now() + kStopWait;
  while (running_ > 0 && std::chrono::steady_clock::now() < until) {
    for (PhoneHub::Event& e : hub_->take(kSlice)) {
      if (e.typed) {  // a line for a question that is gone
        awaitingLine_ = false;
        continue;
      }
      Phone& p = phone(e.phone);
      if (!e.text.empty()) {
        // After an interrupt the late lines go to the log alone.
        p.partial.append(e.text);
        log(printable(std::exchange(p.partial, std::string())));
      }
      if (e.question) hub_->answer(e.phone, std::nullopt);
      if (e.record) {
        if (interrupted) e.record->stopped = true;
        finished(p, std::move(*e.record));
      }
    }
  }
}

int Batch::finish(Ending ending) {
  const bool interrupted = ending == Ending::Interrupted;
  out_.dropBoard();
  out_.endLine();
  if (interrupted) {
    // The record first: a second interrupt waits for it, nothing before it can fail.
    saveProgress();
    out_.write(std::string("\n") + kInterruptedLine);
  }
  stopRunning(interrupted);
  std::vector<PhoneRecord> all = records(true);
  const bool anyInstalled = std::any_of(all.begin(), all.end(), [](const PhoneRecord& r) {
    return r.install == kResultInstalled || r.install == kResultUpToDate;
  });
  if (anyInstalled) out_.write(std::string("\n") + kManualAdvice);

  out_.write(std::string("\n>>> ") + kSummaryTitle + "\n");
  if (all.empty()) {
    out_.write("    本批没有处理任何手机\n");
  } else {
    std::vector<std::vector<std::string>> rows{summaryHeader()};
    for (const PhoneRecord& r : all) rows.push_back(summaryRow(r));
    out_.write(formatTable(rows));
    out_.write("    共 " + std::to_string(all.size()) + " 台：" + tally(all) + "\n");
    csvError_ = saveCsv(ctx_, csvBytes(rows, kSerialColumn), started_, csvPath_);
    if (csvError_)
      printFailure(out_, Error::wrap("保存汇总表失败: ", *csvError_));
    else
      out_.write("    汇总表已保存: " + csvPath_ + "\n");
    if (log_ && !logError_)
      out_.write("    日志已保存: " + logPath_ + "\n");
    else if (logError_)
      printFailure(out_, Error::wrap("保存日志失败: ", *logError_));
  }
  log_.reset();
  out_.write(closingLine(all, ending));
  out_.write(notDoneLines(all));
  if (options_.interrupts) options_.interrupts->settled();
  const int status = interrupted ? kInterruptedStatus : ending == Ending::ListingFailed ? 1 : 0;
  // A reader still in the console, or a phone's worker still busy (a command that did not
  // end), must not outlive the objects it uses: the process ends here, its record written.
  const bool readerBusy = awaitingLine_ && pump_ && !pump_->waitIdle(kStopWait);
  if (!readerBusy && !all.empty() && !csvError_ && !interrupted) offerFolder(csvPath_);
  if (running_ > 0 || readerBusy) ctx_.sys.elevation.exitProcess(status);
  return status;
}

void Batch::offerFolder(const std::string& path) {
  // Only where the window closes with the program: a shell's window keeps the path readable.
  if (!ctx_.sys.platform.windows || !out_.ownsWindow() || !out_.inputInteractive()) return;
  // From the system's own Windows folder: SystemRoot in the environment is anyone's to set,
  // and this process runs elevated.
  const std::string windir = ctx_.sys.env.systemWindowsDir();
  if (windir.empty()) return;
  if (!confirm(out_, kOpenFolderQuestion)) return;
  // Explorer, started from this (elevated) process, opens the folder where it is, in the
  // profile that runs the batch, and selects the file.
  (void)ctx_.sys.processes.run(joinPath(windir, "explorer.exe", '\\'), {"/select,", path}, Capture::Stdout);
}

}  // namespace

bool startDetachedThread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;  // no thread to be had (a process limit)
  }
}

std::vector<stepEntry> batchSetupSteps() {
  std::vector<stepEntry> once;
  for (const stepEntry& step : stepList()) {
    if (step.id == StepId::Admin)
      once.push_back({step.name, [](Context& c) { return requireAdmin(c, {kBatchArg}); }, StepId::Admin});
    else if (step.id == StepId::Adb || step.id == StepId::Apk)
      once.push_back(step);
  }
  return once;
}

int runBatch(Context& ctx, const std::vector<stepEntry>& setup, const BatchOptions& options) {
  // An interrupt before the phones ends the run as the single one does, with the batch's status.
  if (options.interrupts) options.interrupts->endWith(kInterruptedStatus);
  if (!startAssistant(ctx, kBatchBannerLine)) return 1;
  const std::tm started = ctx.sys.clock.localTime();

  bool deepMode = false;
  std::vector<stepEntry> once = setup;
  once.push_back({kOwnerStepTitle,
                  [&deepMode](Context& c) -> Status {
                    deepMode = askDeepMode(c.sys.console);
                    return std::nullopt;
                  },
                  StepId::Owner});
  if (!runStepSequence(ctx, once)) return 0;

  // Looked up once: hundreds of phone commands need no search of the PATH each.
  ctx.session.adbProgram = adbPath(ctx);
  Batch batch(ctx, BatchPlan{ctx.session.apkPath, ctx.session.apkVer, deepMode}, options, started);
  return batch.run();
}

}  // namespace talvorn
