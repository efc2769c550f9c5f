// replidex serve [--listen ADDRESS:PORT] [--interval SECONDS]: a read-only
// HTTP endpoint with the health of every configuration of the store.
//
// The library runs on one thread: this one collects the health of every
// configuration every interval and keeps what it found as a snapshot of
// texts; the HTTP server's threads only hand out the latest snapshot, so a
// request never touches a database and scrapers cannot load the servers.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "Commands.h"
#include "Monitor.h"
#include "ServeRender.h"
#include "Service.h"
#include "Settings.h"
#include <replidex/Platform/Timer.h>
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace {

constexpr int kDefaultPort = 9471;
constexpr int kDefaultInterval = 15;
// The look at the data of the tables (one count per table and side) is
// made again only this often: it does not change without replication.
constexpr int kDataCheckSeconds = 600;

volatile sig_atomic_t g_serve_stop = 0;
volatile sig_atomic_t g_serve_refresh = 0;
TEventLoop* g_serve_loop = nullptr;

extern "C" void OnServeStop(int) {
  g_serve_stop = 1;
  if (g_serve_loop) g_serve_loop->RequestQuit();
}
extern "C" void OnServeRefresh(int) {
  g_serve_refresh = 1;
  if (g_serve_loop) g_serve_loop->RequestQuit();
}

// Our handlers of SIGINT, SIGTERM and SIGHUP, put in place again after the
// engine started (it hooks the first two), and the old ones back at the end.
class TServeSignals {
 public:
  TServeSignals() { Install(); }
  ~TServeSignals() {
    sigaction(SIGINT, &old_[0], nullptr);
    sigaction(SIGTERM, &old_[1], nullptr);
    sigaction(SIGHUP, &old_[2], nullptr);
  }
  TServeSignals(const TServeSignals&) = delete;
  TServeSignals& operator=(const TServeSignals&) = delete;
  void Install() {
    Set(0, SIGINT, OnServeStop);
    Set(1, SIGTERM, OnServeStop);
    Set(2, SIGHUP, OnServeRefresh);
  }

 private:
  void Set(int slot, int sig, void (*handler)(int)) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, &old);
    if (!installed_[slot]) old_[slot] = old;
    installed_[slot] = true;
  }
  struct sigaction old_[3]{};
  bool installed_[3] = {false, false, false};
};

struct TListen {
  std::string host;  // as given, without brackets
  int port = kDefaultPort;
  bool loopback = true;
};

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

TListen ParseListen(const std::string& text) {
  TListen l;
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) throw EUsage("--listen needs ADDRESS:PORT, as [::1]:9471, not '" + text + "'");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon)
      throw EUsage("--listen needs ADDRESS:PORT, as 127.0.0.1:9471, not '" + text + "'");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  if (host.empty() || port.empty() || *end != '\0' || p < 0 || p > 65535)
    throw EUsage("--listen needs ADDRESS:PORT with a port from 0 to 65535, not '" + text + "'");
  in_addr v4{};
  in6_addr v6{};
  if (host != "localhost" && ::inet_pton(AF_INET, host.c_str(), &v4) != 1 &&
      ::inet_pton(AF_INET6, host.c_str(), &v6) != 1)
    throw EUsage("--listen needs a numeric address (or localhost), not '" + host + "'");
  l.host = host == "localhost" ? "127.0.0.1" : host;
  l.port = static_cast<int>(p);
  l.loopback = IsLoopback(host);
  return l;
}

// Collects the health of the configurations of the store (or of one).
class TCollector {
 public:
  TCollector(const TArgs& args, TFirebirdEnvironment& firebird, int interval)
      : file_(args.Get("--config")), name_(args.Get("--name")), firebird_(firebird), interval_(interval) {}

  std::shared_ptr<const TServeSnapshot> Collect() {
    auto snap = std::make_shared<TServeSnapshot>();
    snap->interval = interval_;
    const auto start = std::chrono::steady_clock::now();
    snap->generated = std::time(nullptr);
    std::vector<std::string> base;
    if (!file_.empty()) base = {"--config", file_};
    std::vector<std::string> names;
    try {
      TSettings store(TArgs(base, kConfigOptions, "serve"));
      snap->store = store.Where();
      if (!name_.empty()) {
        names.push_back(name_);
      } else {
        store.Open();
        TNvConfigStorage* s = store.Storage();
        for (s->First(); !s->Eof(); s->Next()) names.push_back(s->FieldByName("ConfigName")->AsString());
      }
    } catch (const EConfigError& e) {
      // An empty store has no configuration to serve yet; one that cannot be
      // read is said so.
      if (std::string(e.what()).rfind("no configuration in ", 0) != 0) snap->storeError = OneLine(e.what());
    }
    for (const std::string& name : names) snap->configurations.push_back(One(base, name));
    snap->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return snap;
  }

 private:
  TServedConfiguration One(std::vector<std::string> words, const std::string& name) {
    TServedConfiguration c;
    c.name = name;
    words.insert(words.end(), {"--name", name});
    try {
      TSettings settings(TArgs(words, kConfigOptions, "serve"));
      settings.Open(/*create*/ false, /*withLists*/ true);
      c.name = settings.Name();
      const auto cached = data_.find(UpperCase(c.name));
      const bool fresh = cached != data_.end() && std::time(nullptr) - cached->second.when < kDataCheckSeconds;
      c.health = CollectHealth(settings, firebird_, std::nullopt, fresh ? &cached->second : nullptr);
      if (c.health.data) data_[UpperCase(c.name)] = *c.health.data;
      c.exitStatus = c.health.ExitStatus();
      c.statusJson = StatusJson(settings, c.health);
    } catch (const ECliError& e) {
      c.error = OneLine(e.what());
      c.exitStatus = e.ExitStatus();
    } catch (const std::exception& e) {
      c.error = OneLine(e.what());
      c.exitStatus = kExitFailed;
    }
    return c;
  }

  std::string file_, name_;
  TFirebirdEnvironment& firebird_;
  int interval_;
  std::map<std::string, TDataCheck> data_;
};

// The latest snapshot, handed from the collecting thread to the server's.
class TSnapshotBox {
 public:
  void Put(std::shared_ptr<const TServeSnapshot> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = std::move(s);
  }
  std::shared_ptr<const TServeSnapshot> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const TServeSnapshot> snapshot_;
};

// Headers of every answer: nothing is cached, nothing runs in the page, no
// other site may frame it or learn where it came from.
void Harden(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
}

void Routes(httplib::Server& server, const TSnapshotBox& box, const TListen& listen, int& boundPort) {
  // On loopback only requests that name this host are answered: a page of
  // another site that has its name point at 127.0.0.1 (DNS rebinding) gets
  // nothing.
  server.set_pre_routing_handler([&listen, &boundPort](const httplib::Request& req, httplib::Response& res) {
    Harden(res);
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      res.set_content("replidex serve is read-only: GET only\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (listen.loopback) {
      const std::string host = req.get_header_value("Host");
      const std::string port = ":" + std::to_string(boundPort);
      bool ok = false;
      for (const std::string& name :
           {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"),
            listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host})
        ok = ok || host == name || host == name + port;
      if (!ok) {
        res.status = 421;
        res.set_content("this server answers requests for " + listen.host + port + " only\n",
                        "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/", [&box](const httplib::Request&, httplib::Response& res) {
    res.set_content(PageHtml(*box.Get()), "text/html; charset=utf-8");
  });
  server.Get("/metrics", [&box](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(*box.Get()), "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get("/health", [&box](const httplib::Request& req, httplib::Response& res) {
    std::string text;
    int status = 200;
    if (!HealthText(*box.Get(), req.get_param_value("name"), text, status)) {
      res.status = 404;
      res.set_content("no configuration named '" + req.get_param_value("name") + "'\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
  });
  server.Get("/status.json", [&box](const httplib::Request& req, httplib::Response& res) {
    std::string json;
    if (!StatusJsonOf(*box.Get(), req.get_param_value("name"), json)) {
      res.status = 404;
      res.set_content("{\"error\": \"no readable configuration of that name\"}\n", "application/json");
      return;
    }
    res.set_content(json, "application/json");
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404)
      res.set_content("not found: /, /metrics, /health, /status.json\n", "text/plain; charset=utf-8");
  });
}

std::string Counted(const TServeSnapshot& s) {
  int attention = 0, unreadable = 0;
  for (const auto& c : s.configurations) {
    if (!c.error.empty()) ++unreadable;
    else if (!c.health.reasons.empty()) ++attention;
  }
  return std::to_string(s.configurations.size()) + " configuration" + (s.configurations.size() == 1 ? "" : "s") + ", " +
         std::to_string(attention) + " needing attention, " + std::to_string(unreadable) + " unreadable";
}

}  // namespace

int RunServe(TCommandContext& ctx) {
  TArgs args(ctx.words, WithConfigOptions({{"--listen", true}, {"--interval", true}}), "serve");
  args.ExpectPositional(0, 0, "");
  TListen listen = ParseListen(args.Get("--listen", "127.0.0.1:" + std::to_string(kDefaultPort)));
  const int interval = args.GetInt("--interval", kDefaultInterval);
  if (interval < 1) throw EUsage("--interval must be at least 1 second");
  { TSettings check(args); }  // a bad --config or --name is a usage error
  if (!listen.loopback)
    WarningLine("serving on " + listen.host +
                ", which is not a loopback address: every host that reaches it reads the status of every configuration "
                "(no password is on any page)");

  g_serve_stop = 0;
  g_serve_refresh = 0;
  TServeSignals signals;
  httplib::Server server;
  TSnapshotBox box;
  int port = listen.port;
  Routes(server, box, listen, port);
  if (listen.port == 0) port = server.bind_to_any_port(listen.host);
  else if (!server.bind_to_port(listen.host, listen.port)) port = -1;
  if (port <= 0)
    throw ECliError("cannot listen on " + listen.host + " port " + std::to_string(listen.port) +
                    " (in use, or not an address of this machine); give another with --listen ADDRESS:PORT");

  TCollector collector(args, *ctx.firebird, interval);
  box.Put(collector.Collect());
  signals.Install();  // after the engine started
  std::thread http([&server] { server.listen_after_bind(); });
  const std::string where = listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
  std::printf("Serving http://%s:%d/ (/metrics, /health, /status.json), collected every %d s; Ctrl-C or SIGTERM "
              "stops.\n",
              where.c_str(), port, interval);
  std::fflush(stdout);
  NotifyReady(Counted(*box.Get()));

  TWatchdog watchdog;
  TEventLoop& loop = TEventLoop::Current();
  g_serve_loop = &loop;
  auto due = std::chrono::steady_clock::now() + std::chrono::seconds(interval);
  while (!g_serve_stop) {
    watchdog.Ping();
    const auto now = std::chrono::steady_clock::now();
    if (g_serve_refresh || now >= due) {
      g_serve_refresh = 0;
      box.Put(collector.Collect());
      signals.Install();
      NotifyStatus(Counted(*box.Get()));
      due = std::chrono::steady_clock::now() + std::chrono::seconds(interval);
      continue;
    }
    int64_t wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
    if (watchdog.IntervalMs() > 0) wait = std::min<int64_t>(wait, watchdog.IntervalMs() / 2);
    loop.RunUntil([] { return g_serve_stop != 0 || g_serve_refresh != 0; }, std::max<int64_t>(wait, 1));
  }
  g_serve_loop = nullptr;
  NotifyStopping();
  server.stop();
  http.join();
  std::printf("Stopped.\n");
  return kExitOk;
}

}  // namespace replidex::cli
