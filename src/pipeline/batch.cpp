#include "pipeline/batch.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "adb/devices.h"
#include "app/install.h"
#include "app/owner.h"
#include "app/verify.h"
#include "core/paths.h"
#include "core/prompts.h"
#include "core/text.h"
#include "pipeline/admin.h"
#include "pipeline/batch_limits.h"
#include "pipeline/phone_console.h"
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
constexpr char kOpenFolderQuestion[] = "    打开汇总表所在的文件夹？";

constexpr char kRetryListingLine[] = "（稍后重试，共试 3 次）\n";
constexpr char kNotDoneTitle[] = "    未完成的手机：\n";

constexpr auto kScanPause = 3s;
// A listing that fails is tried again twice, this far apart, before the batch gives up: an
// adb server restarted by another program is back within seconds.
constexpr int kListingTries = 3;
constexpr auto kListingRetryPause = 5s;
constexpr auto kWaitTimeout = 45s;
// How long the main thread waits for a phone's news before it looks at the clock again.
constexpr auto kSlice = 200ms;
// Quiet that brings the status: a line on a pipe (at most one per period), the live line on
// a terminal.
constexpr auto kStatusPeriod = 30s;
constexpr auto kLiveQuiet = 3s;
// Phones named on the live line; the rest are counted.
constexpr size_t kLivePhones = 3;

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

// The operator's console as the batch's main thread uses it: remembers whether the last line
// is unfinished (a prompt, progress dots) and when something was last printed, and draws the
// live status line of a terminal, erased before anything else is written.
class BatchConsole : public Console {
 public:
  BatchConsole(Console& inner, Clock& clock) : inner_(inner), clock_(clock), lastOutput_(clock.now()) {}
  void write(std::string_view text) override {
    if (text.empty()) return;
    eraseLive();
    lastOutput_ = clock_.now();  // the quiet starts as the text is shown, not later
    midLine_ = text.back() != '\n';
    inner_.write(text);
  }
  std::optional<std::string> readLine() override {
    eraseLive();
    midLine_ = false;  // the operator's Enter ended the line
    return inner_.readLine();
  }
  bool interactive() const override { return inner_.interactive(); }
  bool inputInteractive() const override { return inner_.inputInteractive(); }
  bool ownsWindow() const override { return inner_.ownsWindow(); }

  // Ends an unfinished line, so that what follows starts on its own.
  void endLine() {
    if (midLine_) write("\n");
  }
  bool midLine() const { return midLine_; }
  TimePoint lastOutput() const { return lastOutput_; }
  void markOutput() { lastOutput_ = clock_.now(); }
  // Redraws the live line with `text` (one line, no "\n"); not over an unfinished line.
  void drawLive(const std::string& text) {
    if (midLine_ || text == live_) return;
    std::string frame = "\r" + text;
    const size_t width = displayWidth(text);
    if (width < liveWidth_) frame += std::string(liveWidth_ - width, ' ');
    inner_.write(frame);
    live_ = text;
    liveWidth_ = std::max(width, liveWidth_);
  }
  void eraseLive() {
    if (live_.empty()) return;
    inner_.write("\r" + std::string(liveWidth_, ' ') + "\r");
    live_.clear();
    liveWidth_ = 0;
  }

 private:
  Console& inner_;
  Clock& clock_;
  bool midLine_ = false;
  TimePoint lastOutput_;
  std::string live_;
  size_t liveWidth_ = 0;
};

// The phones not done, one line each under the closing line: what the teacher acts on.
std::string notDoneLines(const std::vector<PhoneRecord>& records) {
  std::string out;
  for (const PhoneRecord& r : records) {
    if (r.done()) continue;
    out += "    #" + std::to_string(r.number) + " " + oneLine(printable(r.serial), 40) + "  " + oneLine(r.reason) + "\n";
  }
  return out.empty() ? out : kNotDoneTitle + out;
}

// Why a phone that was listed but never ready is not done, with what to do: in the phone's
// terms, not adb's.
std::string notReadyReason(std::string_view state) {
  std::string words, action;
  if (state == "unauthorized") {
    words = "未授权调试";
    action = "解锁手机，在「允许 USB 调试」弹窗中点「允许」";
  } else if (state == "offline") {
    words = "连接失效";
    action = "换一个 USB 接口或一根数据线重新插好";
  } else if (state == "no permissions") {
    words = "电脑无 USB 访问权限";
    action = "按屏幕上的提示取得 USB 访问权限";
  } else {
    words = "处于「" + shownValue(state) + "」状态";
    action = "将手机正常开机并解锁";
  }
  return "手机未就绪（" + words + "），本批未配置：" + action + "，然后另开一批配置";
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

// One phone's steps on its own door to adb (with the command limits) and the console given.
PhoneRecord runPhone(const System& sys, const Session& session, Console& console, PhoneHub& hub,
                     int number, const std::string& serial, const BatchPlan& plan) {
  Clock& clock = sys.clock;
  PhoneProcesses limited(sys.processes, [&hub, &clock, number](const std::string& step) {
    hub.setActivity(number, step, clock.now());
  });
  Context phone{System{console, limited, sys.http, sys.fs, sys.clock, sys.env, sys.elevation, sys.ports, sys.platform},
                session};
  phone.session.target = serial;
  PhoneRecord rec = configurePhone(phone, serial, plan, &limited, [&hub, number](const PhoneRecord& read) {
    hub.setInfo(number, PhoneHub::Info{read.model, read.release});
  });
  rec.number = number;
  return rec;
}

class Batch;

// The console of a phone configured on the main thread (no worker could be started): its
// lines go the usual way, its question is asked at once.
class InlineConsole : public Console {
 public:
  InlineConsole(Batch& batch, int number) : batch_(batch), number_(number) {}
  void write(std::string_view text) override;
  std::optional<std::string> readLine() override;
  bool interactive() const override { return false; }
  bool inputInteractive() const override { return false; }
  bool ownsWindow() const override { return false; }

 private:
  Batch& batch_;
  int number_;
};

// The phones' part of a batch, on the main thread.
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

  // For the inline console.
  void handle(std::deque<PhoneHub::Event> events);
  void showText(int number, std::string_view text);
  std::optional<std::string> askFor(int number);
  PhoneHub& hub() { return *hub_; }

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
    TimePoint began{};
    PhoneRecord record;
  };

  bool interrupted() const { return options_.interrupts && options_.interrupts->pending(); }
  Phone& see(const std::string& serial);
  void scan();
  void startQueued();
  void start(Phone& p);
  void finished(int number, PhoneRecord record);
  bool waitForMore(bool afterWork);
  void status();
  std::string statusText(size_t named);
  std::vector<PhoneRecord> records(bool final);
  void saveProgress();
  int finish(Ending ending);
  void offerFolder(const std::string& path);
  std::string tag(const Phone& p) const { return "    [" + p.label + "] "; }

  Context& ctx_;
  BatchConsole out_;
  Context loop_;  // the main thread's context: its console is out_
  BatchPlan plan_;
  const BatchOptions& options_;
  std::tm started_;
  std::shared_ptr<PhoneHub> hub_;

  std::map<int, Phone> phones_;            // by running number
  std::map<std::string, int> numbers_;     // serial → running number
  std::vector<int> queue_;                 // ready, waiting for a free place
  size_t running_ = 0;
  bool listingFailed_ = false;
  int listingFailures_ = 0;  // failed listings in a row
  bool guideShown_ = false;
  bool workedSinceWait_ = false;
  TimePoint nextScan_{};
  TimePoint lastStatus_{};
  DeviceScan lastScan_;
  std::string csvPath_;
  Status csvError_;
  bool csvErrorShown_ = false;  // the failed save was said; said again only after one succeeds
};

void InlineConsole::write(std::string_view text) { batch_.showText(number_, text); }
std::optional<std::string> InlineConsole::readLine() { return batch_.askFor(number_); }

Batch::Phone& Batch::see(const std::string& serial) {
  auto known = numbers_.find(serial);
  if (known != numbers_.end()) return phones_[known->second];
  const int number = static_cast<int>(phones_.size()) + 1;
  numbers_[serial] = number;
  Phone& p = phones_[number];
  p.number = number;
  p.serial = serial;
  p.label = phoneLabel(number, serial);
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
    out_.write("    [失败] " + found.error->message() + "\n");
    printNotes(out_, *found.error);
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
    out_.endLine();
    out_.write(tag(p) + "两台手机报告同一个序列号 " + shownValue(serial) + "：一次只接其中一台\n");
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
    out_.endLine();
    out_.write(tag(p) + printable(notReadyHint(listed.state)) + "\n");
  }
  lastScan_ = std::move(found);
}

void Batch::startQueued() {
  const size_t parallel = static_cast<size_t>(std::max(1, options_.parallelPhones));
  while (!queue_.empty() && running_ < parallel) {
    Phone& p = phones_[queue_.front()];
    queue_.erase(queue_.begin());
    start(p);
  }
}

void Batch::start(Phone& p) {
  p.state = State::Running;
  p.began = ctx_.sys.clock.now();
  ++running_;
  workedSinceWait_ = true;
  const int number = p.number;
  const std::string serial = p.serial;
  const std::string label = p.label;
  // The worker owns copies of what it reads and shares the hub; it touches nothing of the
  // batch's own, which may be gone when an interrupt ended the batch first.
  auto work = [hub = hub_, sys = ctx_.sys, session = ctx_.session, plan = plan_, number, serial,
               label] {
    HubConsole toHub(*hub, number);
    PhoneTagConsole tagged(toHub, label);
    hub->finish(number, runPhone(sys, session, tagged, *hub, number, serial, plan));
  };
  if (options_.startThread && options_.startThread(work)) return;
  // No thread to be had: this phone is configured here, the others wait meanwhile.
  InlineConsole direct(*this, number);
  PhoneTagConsole tagged(direct, label);
  hub_->finish(number, runPhone(ctx_.sys, ctx_.session, tagged, *hub_, number, serial, plan_));
}

void Batch::showText(int number, std::string_view text) {
  Phone& p = phones_[number];
  p.partial.append(text);
  const size_t nl = p.partial.rfind('\n');
  if (nl == std::string::npos) return;
  std::string lines = printable(std::string_view(p.partial).substr(0, nl + 1));
  p.partial.erase(0, nl + 1);
  out_.endLine();
  out_.write(lines);
}

std::optional<std::string> Batch::askFor(int number) {
  handle(hub_->take(Duration::zero()));  // what the others said before the question
  Phone& p = phones_[number];
  out_.endLine();
  out_.write(printable(std::exchange(p.partial, std::string())));
  return out_.readLine();
}

void Batch::handle(std::deque<PhoneHub::Event> events) {
  for (PhoneHub::Event& e : events) {
    if (!e.text.empty()) showText(e.phone, e.text);
    if (e.question) hub_->answer(e.phone, askFor(e.phone));
    if (e.record) finished(e.phone, std::move(*e.record));
  }
}

void Batch::finished(int number, PhoneRecord record) {
  Phone& p = phones_[number];
  if (p.state != State::Running) return;  // recorded as interrupted already
  if (!p.partial.empty()) showText(number, "\n");
  p.record = std::move(record);
  p.state = State::Finished;
  --running_;
  saveProgress();
  if (!csvError_) {
    csvErrorShown_ = false;
  } else if (!csvErrorShown_) {
    // Said at once and once: the next phone's end tries again.
    csvErrorShown_ = true;
    out_.endLine();
    out_.write("    [失败] 汇总表暂未能保存（" + csvPath_ + "）: " + csvError_->message() +
               "；下一台手机完成后再试\n");
  }
  nextScan_ = ctx_.sys.clock.now();  // phones plugged in meanwhile, or the end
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

std::string Batch::statusText(size_t named) {
  const TimePoint now = ctx_.sys.clock.now();
  std::string items;
  size_t shown = 0, busy = 0;
  for (auto& [number, p] : phones_) {
    if (p.state != State::Running) continue;
    ++busy;
    if (shown == named) continue;
    ++shown;
    PhoneHub::Activity a = hub_->activity(number).value_or(PhoneHub::Activity{"开始配置", p.began});
    items += (items.empty() ? "" : "；") + p.label + " " + a.step + " " + std::to_string(roundedSeconds(now - a.since)) +
             " 秒";
  }
  if (busy > shown) items += "；另有 " + std::to_string(busy - shown) + " 台";
  return "    进行中 " + std::to_string(busy) + " 台：" + items;
}

void Batch::status() {
  if (running_ == 0) return;
  const TimePoint now = ctx_.sys.clock.now();
  if (out_.interactive()) {
    if (now - out_.lastOutput() >= kLiveQuiet) out_.drawLive(statusText(kLivePhones));
    return;
  }
  if (now - out_.lastOutput() < kStatusPeriod || now - lastStatus_ < kStatusPeriod) return;
  lastStatus_ = now;
  out_.endLine();
  out_.write(statusText(static_cast<size_t>(-1)) + "\n");
}

bool Batch::waitForMore(bool afterWork) {
  auto notReadyAttached = [this] {
    for (const std::string& serial : lastScan_.listed)
      if (phones_[numbers_[serial]].state == State::NotReady) return true;
    return false;
  };
  if (afterWork && !notReadyAttached()) {
    out_.endLine();
    out_.write("\n    本批已处理 " + std::to_string(records(false).size()) + " 台手机：" + tally(records(false)) +
               "\n");
    if (!confirm(out_, kWaitQuestion) || interrupted()) return false;
  }
  Clock& clock = ctx_.sys.clock;
  for (;;) {
    // Dots while nothing is ready: a scan every 3 seconds, for 45 seconds.
    const TimePoint deadline = clock.now() + kWaitTimeout;
    while (clock.now() <= deadline) {
      if (interrupted()) return false;
      out_.write(".");
      clock.sleep(std::max<Duration>(kScanPause, nextScan_ - clock.now()));
      scan();
      if (listingFailed_) return false;
      if (!queue_.empty()) return true;
    }
    out_.endLine();
    std::vector<const Phone*> handled;
    for (const std::string& serial : lastScan_.ready) {
      const Phone* p = &phones_[numbers_[serial]];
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
    if (!confirm(out_, kWaitQuestion) || interrupted()) return false;
  }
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
    startQueued();
    if (!listingFailed_ && ctx_.sys.clock.now() >= nextScan_) {
      scan();
      startQueued();
    }
    if (running_ == 0 && queue_.empty()) {
      if (listingFailed_) break;
      const bool afterWork = std::exchange(workedSinceWait_, false);
      if (!waitForMore(afterWork)) break;
      continue;
    }
    status();
    handle(hub_->take(kSlice));
  }
  return finish(interrupted() ? Ending::Interrupted : listingFailed_ ? Ending::ListingFailed : Ending::Normal);
}

int Batch::finish(Ending ending) {
  const bool interrupted = ending == Ending::Interrupted;
  out_.endLine();
  if (interrupted) out_.write(std::string("\n") + kInterruptedLine);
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
      out_.write("    [失败] 保存汇总表失败: " + csvError_->message() + "\n");
    else
      out_.write("    汇总表已保存: " + csvPath_ + "\n");
  }
  out_.write(closingLine(all, ending));
  out_.write(notDoneLines(all));
  if (options_.interrupts) options_.interrupts->settled();
  if (!all.empty() && !csvError_ && !interrupted) offerFolder(csvPath_);

  const int status = interrupted ? kInterruptedStatus : ending == Ending::ListingFailed ? 1 : 0;
  // A phone's worker that is still busy (a command that has not come back) must not outlive
  // the objects it uses: the process ends here, its record written.
  if (running_ > 0) ctx_.sys.elevation.exitProcess(status);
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

PhoneRecord configurePhone(Context& ctx, const std::string& serial, const BatchPlan& plan,
                           const PhoneProcesses* limits, const std::function<void(const PhoneRecord&)>& onRead) {
  Console& console = ctx.sys.console;
  const TimePoint began = ctx.sys.clock.now();
  PhoneRecord rec;
  rec.serial = serial;
  rec.install = rec.deepMode = kResultNotRun;
  // After a command past its limit nothing more runs on this phone: what would follow only
  // fails at once, and the stall itself says why.
  auto stalled = [&] { return limits != nullptr && !limits->stalled().empty(); };
  auto fail = [&](const Error& err) {
    if (stalled() && err.message() != limits->stalled()) return;
    // The record says what to do where that is known; the failure line and its notes above
    // keep the phone's own words.
    if (err.brief().empty())
      rec.reason = err.message();
    else
      rec.reason = err.brief() + "：" + (err.action().empty() ? err.message() : err.action());
    console.write("    [失败] " + err.message() + "\n");
    printNotes(console, err);
  };

  PhoneInfo info;
  Status refused = checkCompatibility(ctx, serial, info);
  rec.model = info.model;
  rec.release = info.release;
  if (onRead) onRead(rec);
  if (refused) {
    fail(*refused);
  } else {
    console.write("    目标设备: " + shownValue(info.model) + ", Android " + shownValue(info.release) + " (SDK " +
                  shownValue(info.sdk) + ")\n");
    Status installed;
    const bool needed = installNeeded(ctx, serial, plan.apkVer);
    ctx.session.appKept = !needed;
    if (stalled()) {
      installed = Error(limits->stalled());
    } else if (needed) {
      console.write("    正在安装Talvorn...\n");
      installed = installApk(ctx, serial, plan.apkPath);
      rec.install = installed ? kResultFailed : kResultInstalled;
    } else {
      restartApp(ctx, serial);
      rec.install = kResultUpToDate;
    }
    if (installed) {
      fail(*installed);
    } else {
      if (!plan.deepMode) {
        rec.deepMode = kResultStandardMode;
      } else if (Status err = setDeviceOwner(ctx, serial)) {
        rec.deepMode = kResultFailed;
        fail(*err);
        if (!stalled()) console.write(kOwnerFallbackAdvice);
      } else {
        rec.deepMode = kResultActivated;
      }
      if (!stalled()) printSetupChecks(ctx, serial);
    }
  }
  // A command past its limit says more than what followed it (which could not run).
  if (stalled() && rec.reason != limits->stalled()) fail(Error(limits->stalled()));

  rec.seconds = roundedSeconds(ctx.sys.clock.now() - began);
  console.write(std::string(rec.done() ? "    完成" : "    未完成") + "（用时 " +
                std::to_string(rec.seconds) + " 秒）\n");
  return rec;
}

int runBatch(Context& ctx, const std::vector<stepEntry>& setup, const BatchOptions& options) {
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

  Batch batch(ctx, BatchPlan{ctx.session.apkPath, ctx.session.apkVer, deepMode}, options, started);
  return batch.run();
}

}  // namespace talvorn
