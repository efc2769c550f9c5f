// A child process of a test: the program, arguments and environment, its
// standard input as a pipe the test writes, standard output and error
// captured (or both written to a file), bounded waits, and its end. The
// child gets SIGKILL when the test process dies (parent-death signal), so a
// failing or crashing test never leaves it behind. Header-only: usable from
// tests that never load the Firebird client.
//
//   Process p({"/usr/bin/isql-fb", "-q", db}, {"FIREBIRD=" + root}, {"FIREBIRD"});
//   p.Write("select 1 from rdb$database;\n");
//   ProcessResult r = p.Finish();    // input closed, then a bounded wait
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace replidex::testing {

struct ProcessResult {
  int status = -1;        // exit status; 128 + signal when killed
  int signal = 0;         // the signal that ended it; 0 when it exited
  bool timedOut = false;  // killed by Wait after its timeout
  std::string out;
  std::string err;
};

class Process {
 public:
  // Starts argv[0] (a path) with argv. The environment is this process's,
  // less the variables whose names start with one of `drop`, plus the
  // "NAME=value" entries of `env`, which replace inherited ones. With an
  // `outputFile`, standard output and error both go to it.
  explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   const std::vector<std::string>& drop = {}, const std::string& outputFile = "") {
    if (argv.empty()) throw std::runtime_error("no program to start");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      bool skip = false;
      for (const auto& d : drop) skip = skip || v.rfind(d, 0) == 0;
      for (const auto& x : env) {
        const size_t eq = x.find('=');
        skip = skip || (eq != std::string::npos && v.compare(0, eq + 1, x, 0, eq + 1) == 0);
      }
      if (!skip) envs.push_back(v);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    // Everything the child uses is ready before fork: after it, only calls
    // that are safe in the child of a threaded process.
    std::vector<char*> envp, args;
    for (auto& v : envs) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);
    const bool toFile = !outputFile.empty();
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || (!toFile && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0))) {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        if (fd >= 0) ::close(fd);
      throw std::runtime_error("pipe() failed");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        if (fd >= 0) ::close(fd);
      throw std::runtime_error("fork() failed");
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      if (toFile) {
        const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
          ::dup2(fd, 1);
          ::dup2(fd, 2);
        }
      } else {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    pid_ = pid;
    ::close(in[0]);
    in_fd_ = in[1];
    if (!toFile) {
      ::close(out[1]);
      ::close(err[1]);
      out_fd_ = out[0];
      err_fd_ = err[0];
      ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
      ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    }
  }

  ~Process() {
    Kill();
    for (int fd : {in_fd_, out_fd_, err_fd_})
      if (fd >= 0) ::close(fd);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Writes to the child's standard input; false when it is closed.
  bool Write(const std::string& text) {
    return in_fd_ >= 0 && ::write(in_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseInput() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }

  // Reads what is available for up to `ms`; true when the captured output
  // ended (with an output file: when the child has exited).
  bool Pump(int ms) {
    if (out_fd_ < 0) {
      if (!Running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return !Running();
    }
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

  // Waits until standard output holds `text` (bounded); false on timeout or
  // when the child ended without writing it.
  bool WaitForOutput(const std::string& text, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (result_.out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (Pump(100) && result_.out.find(text) == std::string::npos && !Running()) return false;
    }
    return true;
  }

  // Whether the child still runs (its status is kept once it ended).
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) Ended(st);
    return pid_ > 0;
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // SIGKILL, then waits for the end.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) Ended(st);
    pid_ = -1;
  }

  // Waits for the end (bounded: killed after timeoutMs, noted in err).
  ProcessResult Wait(int timeoutMs = 180000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Running()) {
      Pump(50);
      if (std::chrono::steady_clock::now() > end) {
        Kill();
        result_.timedOut = true;
        result_.err += "\n[killed after timeout]";
        break;
      }
    }
    for (int i = 0; i < 20 && out_fd_ >= 0 && !Pump(10); ++i) {
    }
    return result_;
  }

  // Closes the input, then waits as Wait does.
  ProcessResult Finish(int timeoutMs = 180000) {
    CloseInput();
    return Wait(timeoutMs);
  }

  const ProcessResult& Sofar() const { return result_; }
  pid_t Pid() const { return pid_; }

 private:
  void Ended(int st) {
    result_.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  ProcessResult result_;
};

}  // namespace replidex::testing
