// A TCP proxy on 127.0.0.1 in front of a server port, for tests of links that
// fail: it passes everything both ways and counts the client's messages (each
// read from a client socket), and at a chosen message it breaks the link.
//
//   TcpProxy proxy(server.Port());
//   db->SetDBName("127.0.0.1/" + std::to_string(proxy.Port()) + ":" + path);
//   proxy.SwallowNextReply();      // e.g. right before a commit call
//   ... the call fails with a lost connection; proxy.Swallowed() is true
//
//   proxy.ActAfter(proxy.Messages() + 3, TcpProxy::Action::Silence);
//       // the third message from now is forwarded, then that connection
//       // passes nothing more either way (a frozen server or a dead link)
//   proxy.Stall();                 // every connection, now and later, silent
//
// Actions after the chosen message is forwarded to the server:
//   SwallowReply   the server's answer is dropped and both sockets closed
//   Silence        nothing more passes on that connection; sockets stay open
//   Cut            both sockets are closed at once
//   CutAndRefuse   both closed after `graceMs`, and from then on every new
//                  connection is refused (closed as soon as it is accepted)
//
// The proxy runs on its own thread, stopped and joined by the destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace replidex::testing {

class TcpProxy {
 public:
  enum class Action { None, SwallowReply, Silence, Cut, CutAndRefuse };

  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  // The next request's reply is swallowed and its connection cut.
  void SwallowNextReply() { ActAfter(Messages() + 1, Action::SwallowReply); }
  bool Swallowed() const { return swallowed_; }

  // Client messages forwarded so far (all connections).
  int64_t Messages() const { return messages_; }
  // Connections passed on to the server so far.
  int64_t Connections() const { return connections_; }
  // Arms `action` for the client message numbered `message` (1 = the first
  // of the proxy's life).
  void ActAfter(int64_t message, Action action, int graceMs = 300);
  // True once the armed action was taken.
  bool Acted() const { return acted_; }
  // Every connection is silent from now on, new ones too (sockets kept open).
  void Stall() { stalled_ = true; }
  // Forwarding resumes for connections made from now on.
  void Resume() { stalled_ = false; }
  bool Refusing() const { return refusing_; }
  // Nothing armed, nothing stalled, new connections accepted again, and the
  // connections kept silent are closed (the link is back: the server learns
  // that their clients are gone).
  void Reset() {
    action_ = Action::None;
    stalled_ = false;
    refusing_ = false;
    drop_silent_ = true;
  }

  // Set before the first connection: sees each client message once it is
  // forwarded (on the proxy's thread) and returns an action for it, taken as
  // an armed one would be.
  std::function<Action(const char* data, size_t size)> OnMessage;

 private:
  void Loop();

  int target_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int64_t> messages_{0};
  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> act_at_{0};
  std::atomic<Action> action_{Action::None};
  std::atomic<int> grace_ms_{300};
  std::atomic<bool> acted_{false};
  std::atomic<bool> swallowed_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> drop_silent_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace replidex::testing
