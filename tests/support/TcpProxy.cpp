#include "support/TcpProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace replidex::testing {

namespace {
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A send may take only part of the buffer, so the rest is retried. MSG_NOSIGNAL makes a closed
// peer return an error instead of killing the process with SIGPIPE.
bool SendAll(int fd, const char* data, ssize_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= w;
  }
  return true;
}
}  // namespace

TcpProxy::TcpProxy(int targetPort) : target_(targetPort) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket() failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose a free port, which getsockname then writes back into addr.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("the proxy cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  if (::pipe(wake_) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("pipe() failed");
  }
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  // Set before the write, so that the woken loop sees it. The descriptors are closed only after
  // the join, because Loop polls them until it ends.
  stop_ = true;
  char c = 0;
  ssize_t w = ::write(wake_[1], &c, 1);
  (void)w;
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(listen_fd_);
}

void TcpProxy::ActAfter(int64_t message, Action action, int graceMs) {
  acted_ = false;
  grace_ms_ = graceMs;
  action_ = Action::None;
  act_at_ = message;
  action_ = action;
}

void TcpProxy::Loop() {
  using Clock = std::chrono::steady_clock;
  struct Pair {
    int client, server;
    bool silent = false;   // passes nothing more; sockets kept open
    bool swallow = false;  // the next answer is dropped and the pair cut
    bool closing = false;  // cut at `closeAt`
    Clock::time_point closeAt{};
  };
  std::vector<Pair> pairs;
  std::vector<char> buf(65536);
  while (!stop_) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      // A silent pair is not read at all: its bytes wait in the kernel, as
      // on a link that carries nothing.
      const short events = p.silent || p.closing ? 0 : POLLIN;
      fds.push_back({p.client, events, 0});
      fds.push_back({p.server, events, 0});
    }
    ::poll(fds.data(), fds.size(), 50);
    const auto now = Clock::now();
    std::vector<bool> cut(pairs.size(), false);
    const bool dropSilent = drop_silent_.exchange(false);
    for (size_t i = 0; i < pairs.size(); ++i)
      if ((pairs[i].closing && now >= pairs[i].closeAt) || (dropSilent && pairs[i].silent)) cut[i] = true;
    // Pairs accepted below are polled from the next round on.
    const size_t polled = pairs.size();
    if (fds[1].revents & POLLIN) {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c >= 0 && refusing_) {
        ::close(c);
      } else if (c >= 0) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(target_);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          Pair p{c, s};
          p.silent = stalled_;
          ++connections_;
          pairs.push_back(p);
          cut.push_back(false);
        } else {
          if (s >= 0) ::close(s);
          ::close(c);
        }
      }
    }
    for (size_t i = 0; i < polled; ++i) {
      Pair& p = pairs[i];
      if (cut[i] || p.silent || p.closing) continue;
      if (stalled_) {
        p.silent = true;
        continue;
      }
      const pollfd& fc = fds[2 + 2 * i];
      const pollfd& fs = fds[3 + 2 * i];
      if (fc.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(p.client, buf.data(), buf.size(), 0);
        if (n <= 0 || !SendAll(p.server, buf.data(), n)) {
          cut[i] = true;
          continue;
        }
        const int64_t number = ++messages_;
        Action action = Action::None;
        if (action_ != Action::None && number >= act_at_) action = action_.exchange(Action::None);
        if (action == Action::None && OnMessage) action = OnMessage(buf.data(), static_cast<size_t>(n));
        if (action != Action::None) {
          acted_ = true;
          switch (action) {
            case Action::SwallowReply: p.swallow = true; break;
            case Action::Silence: p.silent = true; break;
            case Action::Cut: cut[i] = true; break;
            case Action::CutAndRefuse:
              refusing_ = true;
              p.closing = true;
              p.silent = true;
              p.closeAt = now + std::chrono::milliseconds(grace_ms_.load());
              break;
            case Action::None: break;
          }
          if (cut[i] || p.silent) continue;
        }
      }
      if (fs.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(p.server, buf.data(), buf.size(), 0);
        if (n <= 0) {
          cut[i] = true;
        } else if (p.swallow) {
          // The server answered the request: drop the answer and cut.
          swallowed_ = true;
          cut[i] = true;
        } else if (!SendAll(p.client, buf.data(), n)) {
          cut[i] = true;
        }
      }
    }
    for (size_t i = pairs.size(); i-- > 0;)
      if (cut[i]) {
        ::close(pairs[i].client);
        ::close(pairs[i].server);
        pairs.erase(pairs.begin() + static_cast<long>(i));
      }
  }
  for (const Pair& p : pairs) {
    ::close(p.client);
    ::close(p.server);
  }
}

}  // namespace replidex::testing
