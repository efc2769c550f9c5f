// Readiness, watchdog and journal detection through libsystemd.
#include "Service.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace replidex::cli {

namespace {
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

bool StreamIsJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string JournalPrefix(int fd, TPriority priority) {
  if (!StreamIsJournal(fd)) return "";
  return "<" + std::to_string(static_cast<int>(priority)) + ">";
}

void NotifyReady(const std::string& status) { sd_notify(0, ("READY=1\nSTATUS=" + status).c_str()); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

void NotifyStatus(const std::string& status) { sd_notify(0, ("STATUS=" + status).c_str()); }

TWatchdog::TWatchdog() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) interval_ms_ = static_cast<int64_t>(usec / 1000);
}

void TWatchdog::Ping() {
  if (interval_ms_ <= 0) return;
  const int64_t now = SteadyMs();
  if (last_ms_ >= 0 && now - last_ms_ < interval_ms_ / 4) return;
  last_ms_ = now;
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace replidex::cli
