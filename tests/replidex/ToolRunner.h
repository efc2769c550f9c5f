// Runs the built replidex program as a child process: arguments, standard
// input text, captured standard output and error, exit status. The child
// gets its own configuration folder (XDG_CONFIG_HOME) so that the per-user
// store and the protection key of the test never touch the real user's.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Process.h"

namespace replidex::testing {

using ToolResult = ProcessResult;

class ToolProcess : public Process {
 public:
  // Starts `replidex args...` with XDG_CONFIG_HOME = configHome and the
  // extra "NAME=value" entries of `extraEnv` (which replace inherited ones).
  // The engine's threads upset LeakSanitizer's final check in the child too.
  ToolProcess(const std::vector<std::string>& args, const std::string& configHome, const std::string& input = "",
              const std::vector<std::string>& extraEnv = {})
      : Process(Argv(args), Env(configHome, extraEnv), {"FIREBIRD"}) {
    if (!input.empty()) Write(input);
    CloseInput();
  }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {REPLIDEX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static std::vector<std::string> Env(const std::string& configHome, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env = extraEnv;
    env.push_back("XDG_CONFIG_HOME=" + configHome);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  }
};

inline ToolResult RunTool(const std::vector<std::string>& args, const std::string& configHome,
                          const std::string& input = "", const std::vector<std::string>& extraEnv = {}) {
  ToolProcess p(args, configHome, input, extraEnv);
  return p.Wait();
}

// The lines of a text.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Why a JSON document (with `lines`, one per line) does not follow its schema
// in docs/, as tests/replidex/validate_json.py tells; empty when it does.
// `dir` holds the files it passes to the checker.
inline std::string SchemaFault(const std::string& dir, const std::string& doc, const std::string& schema,
                               bool lines = false) {
  const std::string source = REPLIDEX_SOURCE_DIR;
  const std::string in = dir + "/doc.json", err = dir + "/doc.err";
  std::ofstream(in, std::ios::binary | std::ios::trunc) << doc;
  const std::string cmd = "python3 '" + source + "/tests/replidex/validate_json.py' '" + source + "/docs/" + schema +
                          ".schema.json'" + (lines ? " --lines" : "") + " < '" + in + "' > '" + err + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  if (rc == 0) return std::string();
  std::ifstream text(err, std::ios::binary);
  std::stringstream ss;
  ss << text.rdbuf();
  return "rc " + std::to_string(rc) + ": " + ss.str();
}

}  // namespace replidex::testing
