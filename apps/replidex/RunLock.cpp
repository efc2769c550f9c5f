// One run per configuration, through an flock'ed file.
#include "RunLock.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "FbEnv.h"
#include "Platform/Files.h"
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace fs = std::filesystem;

namespace {
uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The pid written by the holder; empty while the holder has not written it yet.
std::string HolderPid(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string pid;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid += buf[i];
    if (!pid.empty() && n > 0 && buf[n - 1] == '\n') return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}
}  // namespace

std::string TRunLock::PathFor(const TSettings& settings) {
  // The same configuration file reached through another path (a link, a
  // relative name) is the same configuration; names are matched without
  // regard to case, as the storage matches them.
  std::string where;
  if (settings.UsesFile()) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(settings.File(), ec);
    where = "file " + (ec ? settings.File() : p.string());
  } else {
    where = "store " + UserConfigDir();
  }
  const std::string name = UpperCase(settings.Name());
  std::string safe;
  for (char c : name.substr(0, 40)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    safe += ok ? c : '_';
  }
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(where + "\n" + name)));
  return RuntimeFolder() + "/sync-" + safe + "-" + hash + ".lock";
}

TRunLock::TRunLock(const TSettings& settings) {
  const std::string path = PathFor(settings);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw ECliError("cannot open the lock file " + path + ": " + std::strerror(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string pid = err == EWOULDBLOCK ? HolderPid(fd_) : "";
    ::close(fd_);
    fd_ = -1;
    if (err != EWOULDBLOCK) throw ECliError("cannot lock the file " + path + ": " + std::strerror(err));
    throw ECliError("a sync of configuration '" + settings.Name() + "' is already running (pid " +
                    (pid.empty() ? std::string("unknown") : pid) + ")");
  }
  // The file is never removed (another process may be waiting on it): the
  // pid of the holder replaces what a dead holder left.
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    // The lock holds without the pid; a second run then cannot name this one.
  }
}

TRunLock::~TRunLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace replidex::cli
