// A TCP proxy on 127.0.0.1 in front of a server port on 127.0.0.1, standing
// for the link between a client and its server, for the tests, the benches
// and the soak's fault link (one library, replidex_link, that links nothing
// of the project).
//
// A slow link: every chunk of data is held for a fixed delay in each
// direction before it is passed on (a delay of d makes a round trip of 2d),
// and the client's round trips and connections are counted. A round trip is
// a burst of data the client sends after a reply: the first data of a
// connection, and every chunk from the client that follows data the proxy has
// delivered to it from the server (several sends without waiting for an
// answer count once).
//
//   LinkProxy proxy(server.Port(), std::chrono::milliseconds(15));
//   db->SetDBName("127.0.0.1/" + std::to_string(proxy.Port()) + ":" + path);
//   proxy.ResetCounts();  ... work ...  proxy.RoundTrips(), proxy.Connections()
//
// A link that fails: each read from a client socket is a message, counted,
// and at a chosen message the link breaks.
//
//   proxy.SwallowNextReply();      // e.g. right before a commit call
//   ... the call fails with a lost connection; proxy.Swallowed() is true
//
//   proxy.ActAfter(proxy.Messages() + 3, LinkProxy::Action::Silence);
//       // the third message from now is passed on, then that connection
//       // passes nothing more either way (a frozen server or a dead link)
//   proxy.Stall();                 // every connection, now and later, silent
//
// Actions, once the chosen message is passed on to the server:
//   SwallowReply   the server's answer is dropped and both sockets closed
//   Silence        nothing more passes on that connection; sockets stay open
//   Cut            both sockets are closed
//   CutAndRefuse   both closed after `graceMs`, and from then on every new
//                  connection is refused (closed as soon as it is accepted)
//
// The proxy runs on its own thread (non-blocking sockets, one poll loop),
// stopped and joined by the destructor, which closes every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace replidex::link {

class LinkProxy {
 public:
  enum class Action { None, SwallowReply, Silence, Cut, CutAndRefuse };

  explicit LinkProxy(int targetPort, std::chrono::microseconds delay = std::chrono::microseconds(0));
  ~LinkProxy();
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;

  int Port() const { return port_; }

  // ---- counts ----
  long RoundTrips() const { return round_trips_; }
  // Connections passed on to the server (each one an attachment of the client).
  long Connections() const { return connections_; }
  // Client messages passed on so far (all connections, the proxy's life).
  int64_t Messages() const { return messages_; }
  // Round trips and connections from zero again (messages keep counting).
  void ResetCounts() {
    round_trips_ = 0;
    connections_ = 0;
  }

  // ---- faults ----
  // The next request's reply is swallowed and its connection cut.
  void SwallowNextReply() { ActAfter(Messages() + 1, Action::SwallowReply); }
  bool Swallowed() const { return swallowed_; }
  // Arms `action` for the client message numbered `message` (1 = the first
  // of the proxy's life).
  void ActAfter(int64_t message, Action action, int graceMs = 300);
  // True once the armed action was taken.
  bool Acted() const { return acted_; }
  // Every connection is silent from now on, new ones too (sockets kept open).
  void Stall();
  // Passing on resumes for connections made from now on.
  void Resume() { stalled_ = false; }
  bool Refusing() const { return refusing_; }
  // Nothing armed, nothing stalled, new connections accepted again, and the
  // connections kept silent are closed (the link is back: the server learns
  // that their clients are gone).
  void Reset();

  // Set before the first connection: sees each client message once it is
  // passed on (on the proxy's thread) and returns an action for it, taken as
  // an armed one would be.
  std::function<Action(const char* data, size_t size)> OnMessage;

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::string data;
  };
  // Data read from `from`, waiting for its time to be written to `to`.
  struct Direction {
    int from = -1, to = -1;
    std::deque<Chunk> queue;
    size_t written = 0;   // bytes of the front chunk already written
    bool closed = false;  // `from` has ended its side
  };
  struct Link {
    Direction up, down;   // client to server, server to client
    bool replied = true;  // the client has had data since its last send
    // What a fault left it: reads nothing and passes nothing to the client
    // (what the client sent before is still passed on).
    bool silent = false;
    bool swallow = false;          // the server's next data is dropped and the link cut
    bool cut_when_sent = false;    // closed once the client's data is passed on
    Clock::time_point close_at{};  // closed then (CutAndRefuse), unless max()
    bool closing = false;
  };

  void Loop();
  void Accept();
  void Wake();
  // Reads what `d.from` has; false when the link is to be dropped.
  bool Read(Link& link, Direction& d, bool fromClient, Clock::time_point now);
  // Writes the due chunks of `d`; false when the link is to be dropped.
  bool Flush(Link& link, Direction& d, bool toClient, Clock::time_point now);
  // Takes `action` for a message of `link`; false when the link is to be dropped.
  bool Act(Link& link, Action action, Clock::time_point now);

  int target_;
  std::chrono::microseconds delay_;
  int port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<long> round_trips_{0};
  std::atomic<long> connections_{0};
  std::atomic<int64_t> messages_{0};
  std::atomic<int64_t> act_at_{0};
  std::atomic<Action> action_{Action::None};
  std::atomic<int> grace_ms_{300};
  std::atomic<bool> acted_{false};
  std::atomic<bool> swallowed_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> drop_silent_{false};
  std::vector<Link> links_;
  std::thread thread_;
};

}  // namespace replidex::link
