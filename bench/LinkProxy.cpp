#include "LinkProxy.h"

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

namespace replidex::bench {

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
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0) {
    ::close(listen_);
    throw std::runtime_error("link proxy: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(wake_) != 0) {
    ::close(listen_);
    throw std::runtime_error("link proxy: pipe failed");
  }
  thread_ = std::thread([this] { Loop(); });
}

LinkProxy::~LinkProxy() {
  stop_ = true;
  [[maybe_unused]] ssize_t w = ::write(wake_[1], "x", 1);
  thread_.join();
  for (auto& l : links_) {
    ::close(l.up.from);
    ::close(l.up.to);
  }
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LinkProxy::Accept() {
  const int client = ::accept(listen_, nullptr, nullptr);
  if (client < 0) return;
  ++connections_;
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(target_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  // Pass data on at its time: the proxy must not add Nagle's delays of its own.
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  NonBlocking(client);
  NonBlocking(server);
  Link link;
  link.up.from = link.down.to = client;
  link.up.to = link.down.from = server;
  links_.push_back(std::move(link));
}

bool LinkProxy::Read(Link& link, Direction& d, bool fromClient, Clock::time_point now) {
  char buf[65536];
  for (;;) {
    const ssize_t got = ::recv(d.from, buf, sizeof buf, 0);
    if (got < 0) return WouldBlock();
    if (got == 0) {
      d.closed = true;
      return true;
    }
    if (fromClient && link.replied) {
      ++roundTrips_;
      link.replied = false;
    }
    d.queue.push_back({now + delay_, std::string(buf, static_cast<size_t>(got))});
  }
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
  while (!stop_) {
    auto now = Clock::now();
    // Write what is due, then drop the connections that are over: one whose
    // side has closed and whose data to the other side has all been passed on.
    std::vector<size_t> dead;
    for (size_t i = 0; i < links_.size(); ++i) {
      Link& l = links_[i];
      const bool ok = Flush(l, l.up, false, now) && Flush(l, l.down, true, now);
      const bool over = (l.up.closed && l.up.queue.empty()) || (l.down.closed && l.down.queue.empty());
      if (!ok || over) dead.push_back(i);
    }
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
      ::close(links_[*it].up.from);
      ::close(links_[*it].up.to);
      links_.erase(links_.begin() + static_cast<long>(*it));
    }

    // Wait for data, for room to write a due chunk, or for the next chunk's time.
    std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    auto next = Clock::time_point::max();
    for (auto& l : links_) {
      for (Direction* d : {&l.up, &l.down}) {
        // A chunk that is due waits for room to be written, one that is not
        // for its time.
        const bool due = !d->queue.empty() && d->queue.front().due <= now;
        if (!d->queue.empty() && !due) next = std::min(next, d->queue.front().due);
        // An entry with nothing to wait for is left out of the poll (fd -1).
        fds.push_back({d->closed ? -1 : d->from, POLLIN, 0});
        fds.push_back({due ? d->to : -1, POLLOUT, 0});
      }
    }
    timespec wait{1, 0};
    if (next != Clock::time_point::max()) {
      const auto left = std::max(next - now, Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    if (::ppoll(fds.data(), fds.size(), &wait, nullptr) < 0) continue;
    if (fds[1].revents & POLLIN) continue;  // woken to stop
    if (fds[0].revents & POLLIN) Accept();

    now = Clock::now();
    dead.clear();
    for (size_t i = 0; i < links_.size() && 2 + 4 * i + 2 < fds.size(); ++i) {
      Link& l = links_[i];
      const pollfd& upIn = fds[2 + 4 * i];
      const pollfd& downIn = fds[2 + 4 * i + 2];
      bool ok = true;
      if (upIn.revents & (POLLIN | POLLHUP | POLLERR)) ok = Read(l, l.up, true, now);
      if (ok && (downIn.revents & (POLLIN | POLLHUP | POLLERR))) ok = Read(l, l.down, false, now);
      if (!ok) dead.push_back(i);
    }
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
      ::close(links_[*it].up.from);
      ::close(links_[*it].up.to);
      links_.erase(links_.begin() + static_cast<long>(*it));
    }
  }
}

}  // namespace replidex::bench
