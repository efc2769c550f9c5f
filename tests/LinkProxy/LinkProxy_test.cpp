// The TCP proxy of the tests and the benchmarks, in front of an echo server
// on 127.0.0.1: the delay of each direction and what it counts, and every
// fault it can put on a link.
#include "link/LinkProxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace replidex::link {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Echoes every connection's data back, and keeps what it received.
class EchoServer {
 public:
  EchoServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("the echo server cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listen_);
  }
  int Port() const { return port_; }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      if (fds[0].revents & POLLIN) clients_.push_back(::accept(listen_, nullptr, nullptr));
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[256];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          received_.append(buf, static_cast<size_t>(n));
        }
        [[maybe_unused]] ssize_t w = ::send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  int listen_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// A client connection through the proxy.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr = Loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to the proxy");
  }
  ~Client() { ::close(fd_); }
  void Send(const std::string& data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  // What arrives within `ms` (or as soon as `want` bytes have): the data,
  // followed by "<closed>" when the proxy closed the connection; "" when
  // nothing came.
  std::string Receive(int ms, size_t want = std::string::npos) {
    std::string got;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until && (want == std::string::npos || got.size() < want)) {
      pollfd p{fd_, POLLIN, 0};
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
      char buf[256];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got + "<closed>";
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

bool Eventually(const std::function<bool()>& ready, int ms = 2000) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

TEST(LinkProxy, DelaysEachDirectionAndCountsRoundTripsAndConnections) {
  EchoServer server;
  LinkProxy proxy(server.Port(), std::chrono::milliseconds(40));
  Client client(proxy.Port());
  const auto start = Clock::now();
  client.Send("one");
  EXPECT_EQ(client.Receive(2000, 3), "one");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(seconds, 0.079);  // 40 ms there, 40 ms back
  EXPECT_LT(seconds, 1.0);
  // Two sends without waiting for the answer are one round trip.
  client.Send("two");
  client.Send("three");
  EXPECT_EQ(client.Receive(1000, 8), "twothree");
  EXPECT_EQ(proxy.RoundTrips(), 2);
  EXPECT_EQ(proxy.Connections(), 1);
  proxy.ResetCounts();
  const int64_t messages = proxy.Messages();
  Client second(proxy.Port());
  second.Send("four");
  EXPECT_EQ(second.Receive(2000, 4), "four");
  EXPECT_EQ(proxy.RoundTrips(), 1);
  EXPECT_EQ(proxy.Connections(), 1);
  EXPECT_EQ(proxy.Messages(), messages + 1);  // counted for the proxy's life
}

// Each action is taken at the chosen message, once that message has reached
// the server; with and without a delay.
TEST(LinkProxy, AnArmedActionBreaksTheLinkAfterItsMessage) {
  struct Case {
    LinkProxy::Action action;
    const char* client;  // what the client gets after the second message
    bool refusing;       // new connections are refused after it
  };
  for (int delayMs : {0, 20}) {
    for (const Case& c :
         {Case{LinkProxy::Action::SwallowReply, "<closed>", false}, Case{LinkProxy::Action::Silence, "", false},
          Case{LinkProxy::Action::Cut, "<closed>", false}, Case{LinkProxy::Action::CutAndRefuse, "<closed>", true}}) {
      SCOPED_TRACE("action " + std::to_string(static_cast<int>(c.action)) + ", delay " + std::to_string(delayMs));
      EchoServer server;
      LinkProxy proxy(server.Port(), std::chrono::milliseconds(delayMs));
      Client client(proxy.Port());
      client.Send("a");
      EXPECT_EQ(client.Receive(1000, 1), "a");
      proxy.ActAfter(proxy.Messages() + 1, c.action, 100);
      EXPECT_FALSE(proxy.Acted());
      client.Send("b");
      EXPECT_TRUE(Eventually([&] { return server.Received() == "ab"; })) << server.Received();
      EXPECT_EQ(client.Receive(300), c.client);
      EXPECT_TRUE(proxy.Acted());
      EXPECT_EQ(proxy.Swallowed(), c.action == LinkProxy::Action::SwallowReply);
      EXPECT_EQ(proxy.Refusing(), c.refusing);
      Client next(proxy.Port());
      next.Send("c");
      EXPECT_EQ(next.Receive(600, 1), c.refusing ? "<closed>" : "c");
      // Back to normal.
      proxy.Reset();
      Client after(proxy.Port());
      after.Send("d");
      EXPECT_EQ(after.Receive(1000, 1), "d");
      if (c.action == LinkProxy::Action::Silence) {
        EXPECT_EQ(client.Receive(1000), "<closed>");  // the reset let go of it
      }
    }
  }
}

// A message hook chooses the action from the bytes of the message.
TEST(LinkProxy, AMessageHookActsOnTheMessageItChooses) {
  EchoServer server;
  LinkProxy proxy(server.Port());
  proxy.OnMessage = [](const char* data, size_t n) {
    return std::string(data, n) == "commit" ? LinkProxy::Action::SwallowReply : LinkProxy::Action::None;
  };
  Client client(proxy.Port());
  client.Send("select");
  EXPECT_EQ(client.Receive(1000, 6), "select");
  client.Send("commit");
  EXPECT_EQ(client.Receive(1000), "<closed>");
  EXPECT_TRUE(Eventually([&] { return server.Received() == "selectcommit"; }));
  EXPECT_TRUE(proxy.Swallowed());
}

// A stall silences every connection, open and new; a reset closes the silent
// ones and lets new ones pass; a resume lets new ones pass and keeps the old
// ones silent.
TEST(LinkProxy, AStallSilencesEveryConnectionUntilResetOrResume) {
  EchoServer server;
  LinkProxy proxy(server.Port());
  Client open(proxy.Port());
  open.Send("x");
  EXPECT_EQ(open.Receive(1000, 1), "x");
  proxy.Stall();
  open.Send("y");
  EXPECT_EQ(open.Receive(250), "");
  Client stalled(proxy.Port());
  stalled.Send("z");
  EXPECT_EQ(stalled.Receive(250), "");
  EXPECT_EQ(server.Received(), "x");
  proxy.Resume();
  Client resumed(proxy.Port());
  resumed.Send("r");
  EXPECT_EQ(resumed.Receive(1000, 1), "r");
  EXPECT_EQ(open.Receive(200), "");
  proxy.Reset();
  EXPECT_EQ(open.Receive(1000), "<closed>");
  EXPECT_EQ(stalled.Receive(1000), "<closed>");
}

}  // namespace
}  // namespace replidex::link
