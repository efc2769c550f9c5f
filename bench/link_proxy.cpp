// A delaying TCP proxy on 127.0.0.1 for the shell benches (bench/hub.sh):
//
//   link_proxy TARGET_PORT DELAY_MS
//
// Prints the port it listens on, then passes every connection on to
// 127.0.0.1:TARGET_PORT with DELAY_MS in each direction, until SIGTERM or
// SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/LinkProxy.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: link_proxy TARGET_PORT DELAY_MS\n");
    return 2;
  }
  const int target = std::atoi(argv[1]);
  const int delay = std::atoi(argv[2]);
  if (target <= 0 || target > 65535 || delay < 0) {
    std::fprintf(stderr, "link_proxy: bad port or delay\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the proxy's thread never sees them
  replidex::link::LinkProxy proxy(target, std::chrono::milliseconds(delay));
  std::printf("%d\n", proxy.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
