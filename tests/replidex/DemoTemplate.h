// A folder prepared by `replidex demo`, built once and copied for each test.
// The tool's tests run one process per test, so the template is kept on disk
// beside the test program, under a lock that parallel tests share, and is
// built anew when the replidex program changes.
#pragma once

#include <filesystem>
#include <string>

#include "ToolRunner.h"
#include "support/Files.h"

namespace replidex::testing {

namespace demo_template {

inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The template's folder: named for the replidex program it was built with.
inline std::filesystem::path Folder() {
  namespace fs = std::filesystem;
  const fs::path bin = REPLIDEX_BIN;
  const auto stamp = fs::last_write_time(bin).time_since_epoch().count();
  return fs::read_symlink("/proc/self/exe").parent_path() / "demo-template" /
         (std::to_string(stamp) + "-" + std::to_string(fs::file_size(bin)));
}

}  // namespace demo_template

// Makes `demo` (a folder that does not exist yet) a copy of the demo's folder
// and returns what `replidex demo --dir demo` printed, paths in it naming the
// copy. The demo runs once per build of the tool; a failed demo is not kept
// (its result is returned as it was).
inline ToolResult CopyOfDemo(const std::string& demo) {
  namespace fs = std::filesystem;
  using namespace demo_template;
  const fs::path folder = Folder();
  fs::create_directories(folder.parent_path());
  FileLock lock(folder.string() + ".lock");
  const fs::path made = folder / "complete";
  const std::string source = (folder / "demo").string();
  if (!fs::exists(made)) {
    for (const auto& old : fs::directory_iterator(folder.parent_path()))
      if (old.path() != folder && old.is_directory()) fs::remove_all(old.path());
    fs::remove_all(folder);
    fs::create_directories(folder);
    ToolResult r = RunTool({"demo", "--dir", source}, (folder / "config").string());
    if (r.status != 0) {
      fs::remove_all(folder);
      return r;
    }
    WriteFile(folder / "out", r.out);
    WriteFile(folder / "err", r.err);
    WriteFile(made, "");
  }
  fs::create_directories(demo);
  for (const auto& f : fs::directory_iterator(source)) {
    const fs::path to = fs::path(demo) / f.path().filename();
    if (f.path().extension() == ".ini") WriteFile(to, Replaced(ReadFile(f.path()), source, demo));
    else fs::copy_file(f.path(), to);
  }
  ToolResult r;
  r.status = 0;
  r.out = Replaced(ReadFile(folder / "out"), source, demo);
  r.err = Replaced(ReadFile(folder / "err"), source, demo);
  return r;
}

}  // namespace replidex::testing
