// The tool as a systemd service: readiness and watchdog notifications, and
// whether standard output and error go to the journal (which then takes the
// priority of each line from an sd-daemon prefix and stamps its own time).
// Outside a service every call does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace replidex::cli {

// True when the stream (1 standard output, 2 standard error) is the journal
// stream systemd connected (JOURNAL_STREAM names it).
bool StreamIsJournal(int fd);

// The sd-daemon prefix of a line for the journal ("<3>" and so on) when the
// stream is the journal; empty otherwise.
enum class TPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };
std::string JournalPrefix(int fd, TPriority priority);

// Tells the service manager that the service is up (READY=1) with a status
// line, that it is stopping, or only a new status line.
void NotifyReady(const std::string& status);
void NotifyStopping();
void NotifyStatus(const std::string& status);

// The watchdog of the unit (WatchdogSec=): Ping() after every step of
// progress tells it the process is alive; it sends at most one notification
// per quarter of the watchdog's interval. Without a watchdog it does nothing.
class TWatchdog {
 public:
  TWatchdog();
  void Ping();
  // The watchdog's interval in milliseconds; 0 when there is none.
  int64_t IntervalMs() const { return interval_ms_; }

 private:
  int64_t interval_ms_ = 0;
  int64_t last_ms_ = -1;
};

}  // namespace replidex::cli
