// replidex serve over a store of two configurations on copies of the demo's
// databases, one healthy, one with an open conflict and pending lines: the
// metrics read by the Prometheus parser, the health, the status documents
// checked against their schemas, the page in headless Chromium, what it
// refuses, and the notifications a service manager gets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <regex>

#include <httplib.h>

#include "DemoTemplate.h"
#include "ToolRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

// A datagram socket where a service manager hears from its service
// (NOTIFY_SOCKET), removed with the object.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The messages until one holds `text`, or the time is up.
  bool WaitFor(const std::string& text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      timeval tv{0, 100000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) messages_.emplace_back(buf, static_cast<size_t>(n));
      for (const auto& m : messages_)
        if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  const std::vector<std::string>& Messages() const { return messages_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

class ToolServe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("replidex-serve");
    home_ = dir_->Path() + "/config";
    store_ = dir_->Path() + "/store.ini";
    for (const char* name : {"shop", "branch"}) {
      const std::string demo = dir_->Path() + "/" + name;
      ToolResult made = CopyOfDemo(demo);
      ASSERT_EQ(made.status, 0) << made.err;
      ASSERT_EQ(
          Tool({"config", "init", "--name", name, "--local", demo + "/local.fdb", "--remote", demo + "/remote.fdb",
                "--local-user", "BRANCH", "--remote-user", "OFFICE", "--tables-file", demo + "/demo-tables.ini",
                "--procedures-file", demo + "/demo-procedures.ini", "--frequency", "30"})
              .status,
          0);
    }
    // branch: a row changed on both sides, set apart by a run, then a
    // change that waits.
    branchLocal_ = dir_->Path() + "/branch/local.fdb";
    Sql(branchLocal_, {"update CUSTOMERS set CITY = 'Lyon' where ID = 1"});
    Sql(dir_->Path() + "/branch/remote.fdb", {"update CUSTOMERS set CITY = 'Nice' where ID = 1"});
    ToolResult set = Tool({"--name", "branch", "sync"});
    ASSERT_EQ(set.status, 1) << set.out << set.err;
    Sql(branchLocal_, {"update CUSTOMERS set NAME = 'Waiting' where ID = 2"});
  }
  ToolResult Tool(std::vector<std::string> args) {
    std::vector<std::string> all = {"--config", store_};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all, home_);
  }
  // replidex serve on a free port of 127.0.0.1, collecting every second.
  std::unique_ptr<ToolProcess> Serve(const std::vector<std::string>& env = {}) {
    auto p = std::make_unique<ToolProcess>(
        std::vector<std::string>{"--config", store_, "serve", "--listen", "127.0.0.1:0", "--interval", "1"}, home_, "",
        env);
    EXPECT_TRUE(p->WaitForOutput("Serving http://127.0.0.1:", 60000)) << p->Sofar().out << p->Sofar().err;
    std::smatch m;
    const std::string out = p->Sofar().out;
    if (std::regex_search(out, m, std::regex("Serving http://127\\.0\\.0\\.1:([0-9]+)/"))) port_ = std::stoi(m[1]);
    return p;
  }
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c.Get(path.c_str(), headers);
  }
  std::unique_ptr<TempDir> dir_;
  std::string home_, store_, branchLocal_;
  int port_ = 0;
};

// Runs a helper with `input` on its standard input; its output and status.
ToolResult RunHelper(const std::vector<std::string>& argv, const std::string& input) {
  Process p(argv);
  p.Write(input);
  p.CloseInput();
  return p.Wait(60000);
}

std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

TEST_F(ToolServe, MetricsHealthAndStatusOfEveryConfiguration) {
  // Read before serve starts: an embedded file that serve's own engine holds
  // cannot be opened by this process's engine as well.
  const std::string pending = Scalar(branchLocal_, "select count(*) from RPL$LOG where LOGIN = 'OFFICE'");
  auto serve = Serve();
  ASSERT_GT(port_, 0);

  auto metrics = Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  ToolResult parsed = RunHelper({Python(), std::string(REPLIDEX_SOURCE_DIR) + "/tests/replidex/parse_metrics.py"},
                                metrics->body);
  ASSERT_EQ(parsed.status, 0) << parsed.err << metrics->body;
  const std::vector<std::string> samples = Lines(parsed.out);
  for (const std::string& want :
       {std::string("replidex_up{configuration=\"shop\"} 1"), std::string("replidex_up{configuration=\"branch\"} 1"),
        std::string("replidex_healthy{configuration=\"shop\"} 1"),
        std::string("replidex_healthy{configuration=\"branch\"} 0"),
        std::string("replidex_open_conflicts{configuration=\"branch\"} 1"),
        std::string("replidex_open_conflicts{configuration=\"shop\"} 0"),
        "replidex_pending_lines{configuration=\"branch\",side=\"local\"} " + pending,
        std::string("replidex_pending_lines{configuration=\"shop\",side=\"local\"} 0"),
        std::string("replidex_side_reachable{configuration=\"branch\",side=\"remote\"} 1"),
        std::string("replidex_last_run_result{configuration=\"branch\",result=\"partial\"} 1"),
        std::string("replidex_last_run_result{configuration=\"branch\",result=\"ok\"} 0"),
        std::string("replidex_last_run_lines{configuration=\"branch\",outcome=\"in_conflict\"} 1"),
        std::string("replidex_health_reasons{code=\"open_conflicts\",configuration=\"branch\"} 1"),
        std::string("replidex_configurations{} 2")})
    EXPECT_NE(std::find(samples.begin(), samples.end(), want), samples.end()) << want << "\n" << parsed.out;
  // Times and durations of the last run are there, as numbers.
  EXPECT_TRUE(std::regex_search(parsed.out,
                                std::regex("replidex_last_run_start_timestamp_seconds\\{configuration=\"branch\"\\} "
                                           "[0-9]{10}")))
      << parsed.out;
  EXPECT_NE(parsed.out.find("replidex_oldest_pending_age_seconds{configuration=\"branch\",side=\"local\"}"),
            std::string::npos);

  // The health: 503 while a configuration needs attention, 200 for a healthy one.
  auto health = Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_NE(health->body.find("shop: healthy\n"), std::string::npos) << health->body;
  EXPECT_NE(health->body.find("branch: attention\n"), std::string::npos) << health->body;
  auto shop = Get("/health?name=SHOP");
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->status, 200);
  EXPECT_EQ(shop->body, "shop: healthy\n");
  auto none = Get("/health?name=elsewhere");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);

  // The documents, as their schemas say.
  auto one = Get("/status.json?name=branch");
  ASSERT_TRUE(one);
  EXPECT_EQ(SchemaFault(dir_->Path(), one->body, "status"), "") << one->body;
  EXPECT_NE(one->body.find("\"open_conflicts\": 1"), std::string::npos) << one->body;
  auto all = Get("/status.json");
  ASSERT_TRUE(all);
  EXPECT_EQ(SchemaFault(dir_->Path(), all->body, "serve"), "") << all->body;

  // Read-only, no secret, and only for this host's names.
  httplib::Client c("127.0.0.1", port_);
  auto post = c.Post("/", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto rebound = Get("/metrics", {{"Host", "replidex.attacker.example:" + std::to_string(port_)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 421);
  auto page = Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy").rfind("default-src 'none'", 0), 0u);
  for (const auto* body : {&metrics->body, &all->body, &page->body})
    EXPECT_EQ(body->find("rdxp1:"), std::string::npos) << "a stored password on a page";

  serve->Signal(SIGTERM);
  ToolResult stopped = serve->Wait(30000);
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
}

// The page as a browser shows it: headless Chromium from Debian's package.
TEST_F(ToolServe, ThePageInHeadlessChromium) {
  std::string chromium;
  for (const char* name : {"chromium", "chromium-browser"}) {
    const std::string found = RunHelper({"/bin/sh", "-c", std::string("command -v ") + name}, "").out;
    if (!found.empty()) {
      chromium = Lines(found).front();
      break;
    }
  }
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH: install Debian's chromium (tools/install-deps.sh does)";
  // Read before serve starts: an embedded file that serve's own engine holds
  // cannot be opened by this process's engine as well.
  const std::string pending = Scalar(branchLocal_, "select count(*) from RPL$LOG where LOGIN = 'OFFICE'");
  auto serve = Serve();
  ASSERT_GT(port_, 0);
  const std::string profile = dir_->Path() + "/chromium-profile";
  std::filesystem::create_directories(profile);
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--dump-dom",
                                   "http://127.0.0.1:" + std::to_string(port_) + "/"};
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  Process browser(argv, {"HOME=" + dir_->Path()});
  browser.CloseInput();
  ToolResult dom = browser.Wait(120000);
  ASSERT_EQ(dom.status, 0) << dom.err;
  // The rendered rows: each configuration with its health, pending lines and
  // open conflicts; the markup around them aside.
  const std::string text = std::regex_replace(dom.out, std::regex("<[^>]*>"), "|");
  EXPECT_TRUE(std::regex_search(text, std::regex("\\|shop\\|+healthy\\|+0\\|+0\\|+0\\|"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\\|branch\\|+attention\\|+")));
  EXPECT_NE(text.find("1 open conflict; see"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\\|" + pending + " \\|+\\(oldest [0-9]+ s\\)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("partial, [0-9]+ replicated, 0 failed, 1 in conflict"))) << text;
  EXPECT_NE(dom.out.find("<meta http-equiv=\"refresh\" content=\"1\">"), std::string::npos) << dom.out;
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(30000).status, 0);
}

// What a service manager hears: readiness with a status line, the watchdog
// again and again, and the stop; from serve and from sync --watch.
TEST_F(ToolServe, ReadinessWatchdogAndStopAreNotified) {
  for (const char* what : {"serve", "sync"}) {
    SCOPED_TRACE(what);
    const std::string path = dir_->Path() + "/notify-" + what;
    NotifySocket manager(path);
    const std::vector<std::string> env = {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=400000"};
    std::unique_ptr<ToolProcess> p;
    if (std::string(what) == "serve") {
      p = Serve(env);
    } else {
      p = std::make_unique<ToolProcess>(
          std::vector<std::string>{"--config", store_, "--name", "shop", "sync", "--watch"}, home_, "", env);
    }
    EXPECT_TRUE(manager.WaitFor("READY=1", 60000)) << p->Sofar().out << p->Sofar().err;
    // Every 100 ms at the latest (a quarter of the watchdog's time): a few
    // within a second, with nothing else to do.
    const size_t before = manager.Messages().size();
    ASSERT_FALSE(manager.WaitFor("never said", 1000));
    size_t pings = 0;
    for (size_t i = before; i < manager.Messages().size(); ++i) pings += manager.Messages()[i] == "WATCHDOG=1";
    EXPECT_GE(pings, 3u);
    p->Signal(SIGTERM);
    EXPECT_TRUE(manager.WaitFor("STOPPING=1", 30000));
    EXPECT_EQ(p->Wait(30000).status, 0);
    bool status = false;
    for (const auto& m : manager.Messages()) status = status || m.rfind("READY=1\nSTATUS=", 0) == 0;
    EXPECT_TRUE(status);
  }
}

}  // namespace
}  // namespace replidex::testing
