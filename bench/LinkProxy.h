// A TCP proxy on 127.0.0.1 in front of a server port on 127.0.0.1, standing
// for the link between a client and its server: every chunk of data is held
// for a fixed delay in each direction before it is passed on (a delay of d
// makes a round trip of 2d), and the client's round trips are counted.
//
// A round trip is a burst of data the client sends after a reply: the first
// data of a connection, and every chunk from the client that follows data the
// proxy has delivered to it from the server. Several sends the client makes
// without waiting for an answer count once.
//
//   LinkProxy proxy(server.Port(), std::chrono::milliseconds(15));
//   db->SetDBName("127.0.0.1/" + std::to_string(proxy.Port()) + ":" + path);
//   proxy.Reset();  ... work ...  proxy.RoundTrips()
//
// The proxy runs on its own thread (non-blocking sockets, one poll loop),
// stopped and joined by the destructor, which closes every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace replidex::bench {

class LinkProxy {
 public:
  LinkProxy(int targetPort, std::chrono::microseconds delay);
  ~LinkProxy();
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;

  int Port() const { return port_; }
  long RoundTrips() const { return roundTrips_; }
  // Connections the proxy accepted (each one an attachment of the client).
  long Connections() const { return connections_; }
  void Reset() {
    roundTrips_ = 0;
    connections_ = 0;
  }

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
  };

  void Loop();
  void Accept();
  // Reads what `d.from` has; false when the connection is to be dropped.
  bool Read(Link& link, Direction& d, bool fromClient, Clock::time_point now);
  // Writes the due chunks of `d`; false when the connection is to be dropped.
  bool Flush(Link& link, Direction& d, bool toClient, Clock::time_point now);

  int target_;
  std::chrono::microseconds delay_;
  int port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<long> roundTrips_{0};
  std::atomic<long> connections_{0};
  std::vector<Link> links_;
  std::thread thread_;
};

}  // namespace replidex::bench
