// replidex_fault_link: the test support's TCP proxy as a program, for
// tools/soak.sh. It forwards 127.0.0.1:<port> to 127.0.0.1:<target> and, when
// armed, breaks the link or kills a process at a chosen point of the
// Firebird wire protocol (the servers of the soak run with WireCrypt off, so
// that the operation code of each client message can be read):
//
//   replidex_fault_link TARGET_PORT PORT_FILE CONTROL_FIFO
//
// It writes the port it listens on to PORT_FILE, then reads commands from
// CONTROL_FIFO, one per line:
//   arm PHASE N ACTION [PID]   at the N-th client message of PHASE from now
//                              (read: a fetch; apply: an execute; prepare: a
//                              two-phase prepare; commit: a commit), after it
//                              is forwarded, take ACTION: kill (SIGKILL of
//                              PID), silence, cut or refuse (see tools/link/LinkProxy.h)
//   reset                      nothing armed, new connections pass again
// and prints "fired PHASE ACTION" on standard output when an action is taken.
// Only 127.0.0.1 is used; it ends on SIGTERM or when the fifo's writer closes
// it for good ("quit").
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "link/LinkProxy.h"

using replidex::link::LinkProxy;

namespace {

// Operation codes of the Firebird wire protocol's client messages.
constexpr uint32_t kOpCommit = 30;
constexpr uint32_t kOpPrepare2 = 51;
constexpr uint32_t kOpExecute = 63;
constexpr uint32_t kOpFetch = 65;
constexpr uint32_t kOpExecute2 = 76;

struct Armed {
  std::string phase;
  int remaining = 0;
  std::string action;
  pid_t pid = -1;
};

uint32_t Word(const char* data) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
}

// Whether a client message belongs to the phase. The client sends some
// messages together (the statements it frees before a prepare or a commit,
// an execute and its first fetch): the operation is looked for in every word
// of the message (a value that happens to equal it aims the fault a little
// early, which a soak does not mind).
bool OfPhase(const std::string& phase, const char* data, size_t n) {
  for (size_t at = 0; at + 4 <= n; at += 4) {
    const uint32_t op = Word(data + at);
    if (phase == "read" && op == kOpFetch) return true;
    if (phase == "apply" && at == 0 && (op == kOpExecute || op == kOpExecute2)) return true;
    if (phase == "prepare" && op == kOpPrepare2) return true;
    if (phase == "commit" && op == kOpCommit) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TARGET_PORT PORT_FILE CONTROL_FIFO\n", argv[0]);
    return 2;
  }
  std::mutex mutex;
  Armed armed;
  // REPLIDEX_FAULT_LINK_TRACE=1: the first operation code of each message
  // on standard error.
  const bool trace = std::getenv("REPLIDEX_FAULT_LINK_TRACE") != nullptr;
  LinkProxy proxy(std::atoi(argv[1]));
  proxy.OnMessage = [&](const char* data, size_t n) {
    if (n < 4) return LinkProxy::Action::None;
    if (trace) std::fprintf(stderr, "op %u (%zu bytes)\n", Word(data), n);
    std::lock_guard<std::mutex> lock(mutex);
    if (armed.remaining <= 0 || !OfPhase(armed.phase, data, n) || --armed.remaining > 0) return LinkProxy::Action::None;
    std::printf("fired %s %s\n", armed.phase.c_str(), armed.action.c_str());
    std::fflush(stdout);
    if (armed.action == "kill") {
      if (armed.pid > 0) ::kill(armed.pid, SIGKILL);
      return LinkProxy::Action::None;
    }
    if (armed.action == "silence") return LinkProxy::Action::Silence;
    if (armed.action == "cut") return LinkProxy::Action::Cut;
    if (armed.action == "refuse") return LinkProxy::Action::CutAndRefuse;
    return LinkProxy::Action::None;
  };
  {
    std::ofstream portFile(argv[2], std::ios::trunc);
    portFile << proxy.Port() << "\n";
  }
  for (;;) {
    std::ifstream control(argv[3]);
    if (!control) return 1;
    std::string line;
    while (std::getline(control, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "quit") return 0;
      std::lock_guard<std::mutex> lock(mutex);
      if (command == "reset") {
        armed = Armed{};
        proxy.Reset();
      } else if (command == "arm") {
        Armed a;
        words >> a.phase >> a.remaining >> a.action >> a.pid;
        armed = a;
      }
    }
  }
}
