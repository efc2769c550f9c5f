// Keeps the runs of one configuration apart: `sync` and `sync --watch` hold
// an exclusive lock on a file named after the configuration in the runtime
// folder for as long as they run. The kernel drops the lock when the process
// ends, however it ends, so a killed run never blocks the next one.
#pragma once

#include <string>

#include "Settings.h"

namespace replidex::cli {

class TRunLock {
 public:
  // Takes the lock of the configuration current in `settings`; raises
  // ECliError naming the process that holds it when another run has it.
  explicit TRunLock(const TSettings& settings);
  ~TRunLock();
  TRunLock(const TRunLock&) = delete;
  TRunLock& operator=(const TRunLock&) = delete;

  // The lock file of a configuration: "<runtime folder>/sync-<name>-<hash>.lock",
  // the hash taken over where the configuration is stored and its name.
  static std::string PathFor(const TSettings& settings);

 private:
  int fd_ = -1;
};

}  // namespace replidex::cli
