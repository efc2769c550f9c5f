// A scratch folder for tests that is also the user's configuration folder
// (XDG_CONFIG_HOME) while the object lives. Header-only: usable from tests
// that never load the Firebird client.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace replidex::testing {

class UserConfigScratch {
 public:
  UserConfigScratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rdx-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  ~UserConfigScratch() {
    if (had_old_) ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  UserConfigScratch(const UserConfigScratch&) = delete;
  UserConfigScratch& operator=(const UserConfigScratch&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string ConfigDir() const { return dir_ + "/config"; }

  // Switches to another user's configuration folder (another key).
  void UseConfigDir(const std::string& dir) { ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

 private:
  std::string dir_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace replidex::testing
