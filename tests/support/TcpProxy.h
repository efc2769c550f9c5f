// A TCP proxy on 127.0.0.1 in front of a server port, for tests of lost
// replies: it passes everything both ways until told to swallow the next
// reply, then passes the client's next request to the server, drops the
// server's answer and cuts both connections, so that the server has done the
// work and the client never learns it.
//
//   TcpProxy proxy(server.Port());
//   db->SetDBName("127.0.0.1/" + std::to_string(proxy.Port()) + ":" + path);
//   proxy.SwallowNextReply();      // e.g. right before a commit call
//   ... the call fails with a lost connection; proxy.Swallowed() is true
//
// The proxy runs on its own thread, stopped and joined by the destructor.
#pragma once

#include <atomic>
#include <thread>

namespace replidex::testing {

class TcpProxy {
 public:
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  void SwallowNextReply() { armed_ = true; }
  bool Swallowed() const { return swallowed_; }

 private:
  void Loop();

  int target_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> armed_{false};
  std::atomic<bool> swallowed_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace replidex::testing
