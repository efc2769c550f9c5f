// The tool over a link that goes silent (a dead link or a frozen server: the
// proxy in front of the remote server forwards nothing more and keeps its
// sockets open): a run ends by itself within --timeout, naming the database;
// SIGTERM ends it within 2 s; the next run, over another address of the same
// server, carries every line once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ServerToolTest.h"
#include "ToolRunner.h"
#include "support/FbTestSupport.h"
#include "link/LinkProxy.h"

namespace replidex::testing {

using replidex::link::LinkProxy;
namespace {

class ToolStall : public ServerToolTest {
 protected:
  // The proxy reads the operation code of each client message.
  std::vector<std::string> ServerConf() const override { return {"WireCrypt = Disabled"}; }

  // Two configurations of the same pair of databases: "proxied" reaches the
  // remote one through the proxy, "direct" straight.
  void Prepare(int rows) {
    local_ = Dir() + "/local.fdb";
    remote_ = Dir() + "/remote.fdb";
    Server().CreateDatabase(local_, "RPLADMIN");
    Server().CreateDatabase(remote_, "RPLADMIN");
    for (const auto& path : {local_, remote_})
      Sql(Server().RemoteName(path),
          {"create table ITEMS (ID integer not null primary key, NAME varchar(20))", "grant all on ITEMS to PUBLIC"},
          "RPLADMIN", "adminpw");
    proxy_ = std::make_unique<LinkProxy>(Server().Port());
    // Armed by a test: the reply to the next commit on the link is lost.
    proxy_->OnMessage = [this](const char* data, size_t n) {
      auto is = [&](char op) { return n >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == op; };
      // The client sends a fetch with the execute in front of it.
      bool fetch = false;
      for (size_t at = 0; at + 4 <= n && !fetch; at += 4)
        fetch = data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 && data[at + 3] == kOpFetch;
      if (fetch && cut_fetch_.exchange(false)) return LinkProxy::Action::Cut;
      if (!is(kOpCommit) || !swallow_commit_.exchange(false)) return LinkProxy::Action::None;
      return LinkProxy::Action::SwallowReply;
    };
    const std::string viaProxy = "127.0.0.1/" + std::to_string(proxy_->Port()) + ":" + remote_;
    for (const auto& [name, remote] :
         {std::pair<std::string, std::string>{"proxied", viaProxy}, {"direct", Server().RemoteName(remote_)}}) {
      ASSERT_EQ(
          Tool({"config", "init", "--name", name, "--local", Server().RemoteName(local_), "--remote", remote,
                "--local-user", "rpllocal", "--remote-user", "rplremote", "--admin", "rpladmin", "--dialect", "1"})
              .status,
          0);
      for (const char* which : {"admin", "local", "remote"}) {
        const std::string pw = std::string(which) == "admin" ? "adminpw\n" : std::string(which) + "pw\n";
        ASSERT_EQ(Tool({"config", "set-password", "--name", name, "--which", which}, pw).status, 0);
      }
    }
    for (const char* side : {"local", "remote"}) {
      ASSERT_EQ(Tool({"script", "--name", "direct", "--side", side, "--apply"}).status, 0);
      ToolResult t = Tool({"script", "--name", "direct", "--side", side, "--tables", "ITEMS", "--apply"});
      ASSERT_EQ(t.status, 0) << t.err;
    }
    ASSERT_EQ(Tool({"users", "add", "--name", "direct", "--side", "local", "RPLREMOTE"}).status, 0);
    ASSERT_EQ(Tool({"users", "add", "--name", "direct", "--side", "remote", "RPLLOCAL"}).status, 0);
    Sql(Server().RemoteName(local_),
        "execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
            ") do begin insert into ITEMS (ID, NAME) values (:i, 'item'); i = i + 1; end end",
        "RPLADMIN", "adminpw");
    rows_ = rows;
  }

  // The next run straight to the server carries every line once.
  void ExpectTheNextRunConverges() {
    proxy_.reset();  // the dead link's sockets close; the server ends what they held
    ToolResult next;
    for (int i = 0; i < 10; ++i) {
      next = Tool({"sync", "--name", "direct", "--quiet"});
      if (next.status == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    for (const auto& path : {local_, remote_})
      EXPECT_EQ(Scalar(Server().RemoteName(path), "select count(*) from ITEMS", "RPLADMIN", "adminpw"),
                std::to_string(rows_));
    for (const auto& path : {local_, remote_})
      EXPECT_EQ(Scalar(Server().RemoteName(path),
                       "select count(*) from rdb$transactions where rdb$transaction_state = 1", "RPLADMIN", "adminpw"),
                "0");
  }

  static double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  }

  static constexpr char kOpCommit = 30;  // of the wire protocol
  static constexpr char kOpFetch = 65;
  std::atomic<bool> swallow_commit_{false};
  std::atomic<bool> cut_fetch_{false};
  std::string local_, remote_;
  int rows_ = 0;
  std::unique_ptr<LinkProxy> proxy_;
};

TEST_F(ToolStall, ASilentDatabaseEndsTheRunWithinTheTimeoutNamingIt) {
  Prepare(20);
  proxy_->Stall();
  const auto start = std::chrono::steady_clock::now();
  ToolResult r = Tool({"sync", "--name", "proxied", "--timeout", "2"});
  const double seconds = Seconds(start);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_LT(seconds, 12.0);
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("remote database"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("did not answer within 2 s"), std::string::npos) << r.err;
  ExpectTheNextRunConverges();
}

// The link is cut at the run's first question to the remote database (the
// check of its replication tables): the run names the database it lost.
TEST_F(ToolStall, ALinkCutAtTheFirstQuestionNamesTheLostDatabase) {
  Prepare(20);
  cut_fetch_ = true;
  ToolResult r = Tool({"sync", "--name", "proxied"});
  EXPECT_FALSE(cut_fetch_) << "no fetch went over the link";
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("lost the connection to the remote database 127.0.0.1/"), std::string::npos) << r.err;
  ExpectTheNextRunConverges();
}

// A run opens one connection to each database, the one its checks go on
// too, whatever it finds to do.
TEST_F(ToolStall, ARunOpensOneConnectionToTheRemoteDatabase) {
  Prepare(5);
  for (const char* what : {"five lines", "nothing to do"}) {
    SCOPED_TRACE(what);
    const int64_t before = proxy_->Connections();
    ToolResult r = Tool({"sync", "--name", "proxied"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(proxy_->Connections() - before, 1);
  }
  for (const auto& path : {local_, remote_})
    EXPECT_EQ(Scalar(Server().RemoteName(path), "select count(*) from ITEMS", "RPLADMIN", "adminpw"), "5");
}

TEST_F(ToolStall, SigtermEndsARunOnASilentLinkWithinTwoSeconds) {
  Prepare(3000);
  for (bool midRun : {false, true}) {
    SCOPED_TRACE(midRun ? "in the run" : "while connecting");
    if (!midRun) proxy_->Stall();
    ToolProcess run({"--config", Dir() + "/replidex.ini", "sync", "--name", "proxied"}, Dir() + "/config");
    if (midRun) {
      ASSERT_TRUE(run.WaitForOutput("log lines to replicate", 60000)) << run.Sofar().out << run.Sofar().err;
      proxy_->Stall();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(midRun ? 150 : 1000));
    const auto start = std::chrono::steady_clock::now();
    run.Signal(SIGTERM);
    ToolResult r = run.Wait(20000);
    EXPECT_LT(Seconds(start), 2.0) << r.out << r.err;
    EXPECT_EQ(r.status, 4) << r.out << r.err;  // stopped
    proxy_->Resume();
  }
  ExpectTheNextRunConverges();
}

// The reply to the remote side's commit is lost: the run cannot know whether
// the lines it carried are committed there, and says so instead of calling
// them rolled back.
TEST_F(ToolStall, ALostCommitReplyIsReportedAsCouldNotBeConfirmed) {
  Prepare(3000);
  ToolProcess run({"--config", Dir() + "/replidex.ini", "sync", "--name", "proxied"}, Dir() + "/config");
  ASSERT_TRUE(run.WaitForOutput("log lines to replicate", 60000)) << run.Sofar().out << run.Sofar().err;
  swallow_commit_ = true;
  ToolResult r = run.Wait(60000);
  EXPECT_FALSE(swallow_commit_) << "no commit went over the link";
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("3000 could not be confirmed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rolled back"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("remote database"), std::string::npos) << r.err;
  // Not healthy while the outcome is unknown: the record keeps the lines.
  ToolResult status = Tool({"status", "--name", "proxied", "--json"});
  EXPECT_EQ(status.status, 1) << status.out << status.err;
  EXPECT_EQ(SchemaFault(Dir(), status.out, "status"), "") << status.out;
  EXPECT_NE(status.out.find("\"unconfirmed\": 3000, "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("{\"code\": \"unconfirmed\", \"message\": \"3000 lines of the last run could not be "
                            "confirmed"),
            std::string::npos)
      << status.out;
  // The server committed before its reply was lost, and nothing is left
  // prepared: the next run learns it from the engines and counts the lines
  // as replicated, once.
  ToolResult next = Tool({"sync", "--name", "proxied", "--json"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(SchemaFault(Dir(), next.out, "sync"), "") << next.out;
  EXPECT_NE(next.out.find("\"recovery_lines_replicated\": 3000, \"recovery_lines_rolled_back\": 0, "),
            std::string::npos)
      << next.out;
  EXPECT_NE(next.err.find("Recovery: the commit of an earlier run that could not be confirmed (transaction "),
            std::string::npos)
      << next.err;
  EXPECT_NE(next.err.find(") was committed: 3000 lines of that commit replicated"), std::string::npos) << next.err;
  // Said once: the run after it has nothing more to learn.
  ToolResult after = Tool({"sync", "--name", "proxied"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_EQ(after.out.find("Recovery:"), std::string::npos) << after.out;
  ExpectTheNextRunConverges();
}

}  // namespace
}  // namespace replidex::testing
