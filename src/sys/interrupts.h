#pragma once

// The operator's ways of stopping a run from outside its questions: Ctrl-C, SIGINT, SIGTERM
// and SIGHUP on POSIX; the console's Ctrl-C, Ctrl-Break and close events on Windows. By
// default they end the process at once; a batch arms them so that they end the batch
// instead, with its record written.

#include <memory>

namespace talvorn {

class Interrupts {
 public:
  virtual ~Interrupts() = default;
  // From now on an interrupt no longer ends the process: it is remembered (pending() turns
  // true), and a wait of the calling thread for a typed answer ends as if input had ended.
  // A second interrupt while the record is being written waits for it (settled()), then
  // ends the process with status 130; a third ends it at once. Call on the main thread.
  virtual void arm() = 0;
  // Until arm(), an interrupt ends the process at once with `status` (instead of the
  // signal's own death), so that a batch ended during its setup says so like any other.
  virtual void endWith(int status) = 0;
  // True once an interrupt came after arm(). Safe from any thread.
  virtual bool pending() const = 0;
  // The record is written: an event that holds the process until then (Windows' close
  // event) may now let it end.
  virtual void settled() = 0;
};

// This platform's interrupts; nothing is changed until arm().
std::unique_ptr<Interrupts> makeInterrupts();

// The descriptor that becomes readable once an armed interrupt came (POSIX), for a console
// that waits for input; -1 when nothing is armed.
int interruptWakeFd();

// True once an armed interrupt came: for a console whose read was cut short (Windows ends a
// pending console read on Ctrl-C before the control handler has run on its own thread).
bool interruptArrived();

}  // namespace talvorn
