// A scratch folder for tests that is also the user's configuration folder
// (XDG_CONFIG_HOME) while the object lives. Header-only: usable from tests
// that never load the Firebird client.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/Files.h"

namespace replidex::testing {

class UserConfigScratch {
 public:
  UserConfigScratch() : dir_("rdx-test") {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("XDG_CONFIG_HOME", ConfigDir().c_str(), 1);
  }
  ~UserConfigScratch() {
    if (had_old_) ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  UserConfigScratch(const UserConfigScratch&) = delete;
  UserConfigScratch& operator=(const UserConfigScratch&) = delete;

  const std::string& Dir() const { return dir_.Path(); }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  std::string ConfigDir() const { return dir_.File("config"); }

  // Switches to another user's configuration folder (another key).
  void UseConfigDir(const std::string& dir) { ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }

  static std::string Read(const std::string& path) { return ReadFile(path); }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

 private:
  TempDir dir_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace replidex::testing
