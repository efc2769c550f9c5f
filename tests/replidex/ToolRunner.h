// Runs the built replidex program as a child process: arguments, standard
// input text, captured standard output and error, exit status. The child
// gets its own configuration folder (XDG_CONFIG_HOME) so that the per-user
// store and the protection key of the test never touch the real user's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace replidex::testing {

struct ToolResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

class ToolProcess {
 public:
  // Starts `replidex args...` with XDG_CONFIG_HOME = configHome and the
  // extra "NAME=value" entries of `extraEnv` (which replace inherited ones).
  ToolProcess(const std::vector<std::string>& args, const std::string& configHome, const std::string& input = "",
              const std::vector<std::string>& extraEnv = {}) {
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("XDG_CONFIG_HOME=", 0) == 0 || v.rfind("FIREBIRD", 0) == 0 || v.rfind("ASAN_OPTIONS=", 0) == 0)
        continue;
      bool replaced = false;
      for (const auto& x : extraEnv) replaced = replaced || v.rfind(x.substr(0, x.find('=') + 1), 0) == 0;
      if (!replaced) env.push_back(v);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    env.push_back("XDG_CONFIG_HOME=" + configHome);
    // The engine's threads upset LeakSanitizer's final check in the child too.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {REPLIDEX_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, REPLIDEX_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (!input.empty()) {
      ssize_t ignored = ::write(in[1], input.data(), input.size());
      (void)ignored;
    }
    ::close(in[1]);
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  }

  ~ToolProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Reads what is available for up to `ms`; true when output ended.
  bool Pump(int ms) {
    struct pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = ::poll(p, 2, ms);
    if (n <= 0) return false;
    bool closed = true;
    for (int i = 0; i < 2; ++i) {
      char buf[4096];
      for (;;) {
        ssize_t r = ::read(p[i].fd, buf, sizeof buf);
        if (r > 0) {
          (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r == 0) break;
        closed = false;
        break;
      }
    }
    return closed;
  }

  // Waits until standard output holds `text` (bounded); false on timeout.
  bool WaitForOutput(const std::string& text, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (result_.out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (Pump(100) && result_.out.find(text) == std::string::npos && Exited()) return false;
    }
    return true;
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Waits for the end (bounded: killed after timeoutMs).
  ToolResult Wait(int timeoutMs = 180000) {
    if (pid_ < 0) {
      for (int i = 0; i < 20 && !Pump(10); ++i) {
      }
      return result_;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int st = 0;
    for (;;) {
      Pump(50);
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        result_.err += "\n[killed after timeout]";
        break;
      }
    }
    pid_ = -1;
    for (int i = 0; i < 20 && !Pump(10); ++i) {
    }
    result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return result_;
  }

  const ToolResult& Sofar() const { return result_; }
  pid_t Pid() const { return pid_; }

 private:
  bool Exited() {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return true;
    }
    return pid_ < 0;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  ToolResult result_;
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

}  // namespace replidex::testing
