#include "link/LinkProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace replidex::link {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

LinkProxy::LinkProxy(int targetPort, std::chrono::microseconds delay) : target_(targetPort), delay_(delay) {
  listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_ < 0) throw std::runtime_error("link proxy: no socket");
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_);
    throw std::runtime_error("link proxy: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  if (::pipe(wake_) != 0) {
    ::close(listen_);
    throw std::runtime_error("link proxy: pipe failed");
  }
  NonBlocking(wake_[0]);
  thread_ = std::thread([this] { Loop(); });
}

LinkProxy::~LinkProxy() {
  stop_ = true;
  Wake();
  thread_.join();
  for (auto& l : links_) {
    ::close(l.up.from);
    ::close(l.up.to);
  }
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LinkProxy::Wake() { [[maybe_unused]] ssize_t w = ::write(wake_[1], "x", 1); }

void LinkProxy::ActAfter(int64_t message, Action action, int graceMs) {
  acted_ = false;
  grace_ms_ = graceMs;
  action_ = Action::None;
  act_at_ = message;
  action_ = action;
}

void LinkProxy::Stall() {
  stalled_ = true;
  Wake();
}

void LinkProxy::Reset() {
  action_ = Action::None;
  stalled_ = false;
  refusing_ = false;
  drop_silent_ = true;
  Wake();
}

void LinkProxy::Accept() {
  const int client = ::accept(listen_, nullptr, nullptr);
  if (client < 0) return;
  if (refusing_) {
    ::close(client);
    return;
  }
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(target_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  ++connections_;
  // Pass data on at its time: the proxy must not add Nagle's delays of its own.
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  NonBlocking(client);
  NonBlocking(server);
  Link link;
  link.up.from = link.down.to = client;
  link.up.to = link.down.from = server;
  link.silent = stalled_;
  links_.push_back(std::move(link));
}

bool LinkProxy::Act(Link& link, Action action, Clock::time_point now) {
  acted_ = true;
  switch (action) {
    case Action::SwallowReply: link.swallow = true; break;
    case Action::Silence: link.silent = true; break;
    case Action::Cut: link.cut_when_sent = true; break;
    case Action::CutAndRefuse:
      refusing_ = true;
      link.silent = true;
      link.closing = true;
      link.close_at = now + std::chrono::milliseconds(grace_ms_.load());
      break;
    case Action::None: break;
  }
  return true;
}

bool LinkProxy::Read(Link& link, Direction& d, bool fromClient, Clock::time_point now) {
  char buf[65536];
  if (stalled_) link.silent = true;
  // A link a fault has taken reads nothing more: its bytes wait in the
  // kernel, as on a link that carries nothing.
  while (!link.silent && !link.cut_when_sent && !link.closing) {
    const ssize_t got = ::recv(d.from, buf, sizeof buf, 0);
    if (got < 0) return WouldBlock();
    if (got == 0) {
      d.closed = true;
      return true;
    }
    if (!fromClient) {
      if (link.swallow) {
        // The server answered the request: drop the answer and cut.
        swallowed_ = true;
        return false;
      }
      d.queue.push_back({now + delay_, std::string(buf, static_cast<size_t>(got))});
      continue;
    }
    if (link.replied) {
      ++round_trips_;
      link.replied = false;
    }
    d.queue.push_back({now + delay_, std::string(buf, static_cast<size_t>(got))});
    const int64_t number = ++messages_;
    Action action = Action::None;
    if (action_ != Action::None && number >= act_at_) action = action_.exchange(Action::None);
    if (action == Action::None && OnMessage) action = OnMessage(buf, static_cast<size_t>(got));
    if (action != Action::None && !Act(link, action, now)) return false;
  }
  return true;
}

bool LinkProxy::Flush(Link& link, Direction& d, bool toClient, Clock::time_point now) {
  while (!d.queue.empty() && d.queue.front().due <= now) {
    const std::string& data = d.queue.front().data;
    const ssize_t put = ::send(d.to, data.data() + d.written, data.size() - d.written, MSG_NOSIGNAL);
    if (put < 0) return WouldBlock();
    if (toClient && put > 0) link.replied = true;
    d.written += static_cast<size_t>(put);
    if (d.written < data.size()) return true;
    d.queue.pop_front();
    d.written = 0;
  }
  return true;
}

void LinkProxy::Loop() {
  std::vector<size_t> dead;
  auto drop = [&] {
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
      ::close(links_[*it].up.from);
      ::close(links_[*it].up.to);
      links_.erase(links_.begin() + static_cast<long>(*it));
    }
    dead.clear();
  };
  while (!stop_) {
    auto now = Clock::now();
    const bool dropSilent = drop_silent_.exchange(false);
    // Write what is due, then drop the links that are over: one whose side
    // has closed and whose data to the other side has all been passed on,
    // one a fault cuts now. A silent link passes on only what the client
    // sent before it fell silent.
    for (size_t i = 0; i < links_.size(); ++i) {
      Link& l = links_[i];
      if (stalled_) l.silent = true;
      bool ok = Flush(l, l.up, false, now);
      if (ok && !l.silent && !l.cut_when_sent) ok = Flush(l, l.down, true, now);
      bool over = !l.silent && ((l.up.closed && l.up.queue.empty()) || (l.down.closed && l.down.queue.empty()));
      if (l.cut_when_sent && l.up.queue.empty()) over = true;
      if (l.closing && now >= l.close_at) over = true;
      if (dropSilent && l.silent) over = true;
      if (!ok || over) dead.push_back(i);
    }
    drop();

    // Wait for data, for room to write a due chunk, for the next chunk's
    // time, or for a fault's.
    std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    auto next = Clock::time_point::max();
    for (auto& l : links_) {
      const bool reading = !l.silent && !l.cut_when_sent && !l.closing;
      for (Direction* d : {&l.up, &l.down}) {
        const bool passes = d == &l.up || (!l.silent && !l.cut_when_sent);
        // A chunk that is due waits for room to be written, one that is not
        // for its time.
        const bool due = passes && !d->queue.empty() && d->queue.front().due <= now;
        if (passes && !d->queue.empty() && !due) next = std::min(next, d->queue.front().due);
        // An entry with nothing to wait for is left out of the poll (fd -1).
        fds.push_back({reading && !d->closed ? d->from : -1, POLLIN, 0});
        fds.push_back({due ? d->to : -1, POLLOUT, 0});
      }
      if (l.closing) next = std::min(next, l.close_at);
    }
    timespec wait{1, 0};
    if (next != Clock::time_point::max()) {
      const auto left = std::min<Clock::duration>(std::max(next - now, Clock::duration::zero()),
                                                  std::chrono::seconds(1));
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    if (::ppoll(fds.data(), fds.size(), &wait, nullptr) < 0) continue;
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (stop_) break;
    if (fds[0].revents & POLLIN) Accept();

    now = Clock::now();
    // Links accepted above are polled from the next round on.
    for (size_t i = 0; i < links_.size() && 2 + 4 * i + 2 < fds.size(); ++i) {
      Link& l = links_[i];
      const pollfd& upIn = fds[2 + 4 * i];
      const pollfd& downIn = fds[2 + 4 * i + 2];
      bool ok = true;
      if (upIn.fd >= 0 && (upIn.revents & (POLLIN | POLLHUP | POLLERR))) ok = Read(l, l.up, true, now);
      if (ok && downIn.fd >= 0 && (downIn.revents & (POLLIN | POLLHUP | POLLERR))) ok = Read(l, l.down, false, now);
      if (!ok) dead.push_back(i);
    }
    drop();
  }
}

}  // namespace replidex::link
