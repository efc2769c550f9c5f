// The wire-level cut sweep: a run between two databases on a private server,
// with our TCP proxy in front of one of them, has its link broken after client
// message k, for every k of the run (a sample in the suite, every one with
// REPLIDEX_FULL_SWEEP set, as tools/cut-sweep.sh runs it), on the local link
// and on the remote one, in three ways:
//   silence  the reply is lost and the connection kept silent (a dead link);
//   cut      the connection is closed at once;
//   refuse   closed after 0.3 s, new connections refused.
// Then the link is gone for good and the next runs reach the database
// straight, under another address (the server's own port). Every case must
// end with both databases equal to the model: every change once, the
// procedure call run once on each side, nothing pending, nothing in limbo.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/FbTestSupport.h"
#include "support/ReplTestEnv.h"
#include "link/LinkProxy.h"

namespace replidex::testing {

using replidex::link::LinkProxy;
namespace {

const char* const kPw = "sweep-pw";
const char* const kCustomers = "select ID, NAME from CUSTOMER order by ID";
const char* const kLimbo = "select count(*) from rdb$transactions where rdb$transaction_state = 1";

enum class Link { Local, Remote };
using Action = LinkProxy::Action;

// One server for a whole sweep; each case gets fresh copies of prepared
// databases with the same pending changes on both sides.
class CutSweep {
 public:
  CutSweep() : server_(dir_.Path()) {}

  bool Start(std::string& why) {
    try {
      for (const char* login : {kLocalRepl, kRemoteRepl, kApp}) server_.AddUser(login, kPw);
      server_.Start();
    } catch (const SkipServer& e) {
      why = e.what();
      return false;
    }
    return true;
  }

  struct Case {
    std::unique_ptr<TempDir> dir;
    std::string localFile, remoteFile;
  };

  Case NewCase() {
    Case c;
    c.dir = std::make_unique<TempDir>();
    c.localFile = c.dir->File("local.fdb");
    c.remoteFile = c.dir->File("remote.fdb");
    CopyPreparedDatabase(c.localFile, kRemoteRepl, {CustomerTable()});
    CopyPreparedDatabase(c.remoteFile, kLocalRepl, {CustomerTable()});
    for (const std::string& db : {c.localFile, c.remoteFile}) {
      Sql(db, {"create table NOTES (ID integer, NOTE varchar(40))", "grant all on NOTES to PUBLIC"});
      AddWrapper(db, "ADD_NOTE", "insert into NOTES (ID, NOTE) values (:ID, :NOTE);", 3);
    }
    // The application's changes, through the server as its own login.
    Conn app(Served(c.localFile), kApp, kPw);
    for (int id = 1; id <= 6; ++id)
      app.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'local')");
    app.Exec("update CUSTOMER set NAME = 'changed' where ID = 2");
    app.Exec("delete from CUSTOMER where ID = 3");
    app.Exec("execute procedure RPL$ADD_NOTE(1, 'once')");
    app.Commit();
    Conn rapp(Served(c.remoteFile), kApp, kPw);
    for (int id = 10; id <= 12; ++id)
      rapp.Exec("insert into CUSTOMER (ID, NAME) values (" + std::to_string(id) + ", 'remote')");
    rapp.Exec("execute procedure RPL$ADD_NOTE(2, 'once')");
    rapp.Commit();
    return c;
  }

  std::string Served(const std::string& file) const { return server_.RemoteName(file); }
  std::string Via(const LinkProxy& proxy, const std::string& file) const {
    return "127.0.0.1/" + std::to_string(proxy.Port()) + ":" + file;
  }

  // One run with the chosen link through `proxy`.
  void Run(const Case& c, Link link, const LinkProxy* proxy) {
    const std::string local = proxy && link == Link::Local ? Via(*proxy, c.localFile) : Served(c.localFile);
    const std::string remote = proxy && link == Link::Remote ? Via(*proxy, c.remoteFile) : Served(c.remoteFile);
    ReplicatorRig rig(local, remote, kPw, kPw);
    rig.repl->SetKeepConnection(false);
    rig.repl->BatchLines = 60;
    rig.repl->ReplyTimeout = 1;
    rig.repl->LockTimeout = 1;
    rig.repl->Replicate();
  }

  // The model: what both databases hold once everything is carried.
  ::testing::AssertionResult Converged(const Case& c) {
    const Rows customers = {{"1", "local"}, {"2", "changed"}, {"4", "local"},   {"5", "local"},
                            {"6", "local"}, {"10", "remote"}, {"11", "remote"}, {"12", "remote"}};
    const Rows notes = {{"1", "once"}, {"2", "once"}};
    for (const std::string& file : {c.localFile, c.remoteFile}) {
      const std::string db = Served(file);
      const std::string side = file == c.localFile ? "local" : "remote";
      if (Read(db, kCustomers, kApp, kPw) != customers) return ::testing::AssertionFailure() << side << " rows differ";
      if (Read(db, "select ID, NOTE from NOTES order by ID", kApp, kPw) != notes)
        return ::testing::AssertionFailure() << side << " procedure calls lost or run twice";
      if (PendingFor(db, kApp, kPw) != 0) return ::testing::AssertionFailure() << side << " has log rows pending";
      if (Read(db, kLimbo, kApp, kPw) != Rows{{"0"}}) return ::testing::AssertionFailure() << side << " holds limbo";
    }
    return ::testing::AssertionSuccess();
  }

  // Client messages of one whole run over the link, from a run not cut.
  int64_t MessagesOfARun(Link link) {
    const Case c = NewCase();
    LinkProxy proxy(server_.Port());
    Run(c, link, &proxy);
    EXPECT_TRUE(Converged(c));
    return proxy.Messages();
  }

  // The case of message k: the run with the link broken there, then runs
  // straight to the server until nothing is left (at most five).
  ::testing::AssertionResult CutAt(Link link, Action action, int64_t k) {
    const Case c = NewCase();
    {
      LinkProxy proxy(server_.Port());
      proxy.ActAfter(k, action);
      Run(c, link, &proxy);
    }  // the link is gone: its sockets close, and the server ends what they held
    ::testing::AssertionResult last = ::testing::AssertionFailure();
    for (int run = 0; run < 5; ++run) {
      Run(c, link, nullptr);
      last = Converged(c);
      if (last) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return last << " after five runs";
  }

 private:
  TempDir dir_;
  FbServer server_;
};

struct SweepCase {
  Link link;
  Action action;
};

std::string SweepName(const ::testing::TestParamInfo<SweepCase>& info) {
  const char* link = info.param.link == Link::Local ? "LocalLink" : "RemoteLink";
  const char* action = info.param.action == Action::Silence ? "Silence"
                       : info.param.action == Action::Cut   ? "Cut"
                                                            : "CutAndRefuse";
  return std::string(link) + action;
}

class CutSweepFb : public ::testing::TestWithParam<SweepCase> {};

TEST_P(CutSweepFb, EveryMessageOfARunCutEndsWithBothDatabasesEqualToTheModel) {
  CutSweep sweep;
  std::string why;
  if (!sweep.Start(why)) GTEST_SKIP() << "private Firebird server not available: " << why;
  const int64_t messages = sweep.MessagesOfARun(GetParam().link);
  ASSERT_GT(messages, 10);
  // The suite takes a spread sample; REPLIDEX_FULL_SWEEP takes every k.
  const bool whole = std::getenv("REPLIDEX_FULL_SWEEP") != nullptr;
  const int64_t step = whole ? 1 : std::max<int64_t>(1, messages / 6);
  int cases = 0;
  for (int64_t k = whole ? 1 : 1 + (static_cast<int>(GetParam().action) % step); k <= messages; k += step) {
    SCOPED_TRACE("cut after client message " + std::to_string(k) + " of " + std::to_string(messages));
    EXPECT_TRUE(sweep.CutAt(GetParam().link, GetParam().action, k));
    ++cases;
  }
  std::printf("cut sweep %s: %d of %lld messages cut (%s)\n", SweepName({GetParam(), 0}).c_str(), cases,
              static_cast<long long>(messages), whole ? "every one" : "a sample");
}

INSTANTIATE_TEST_SUITE_P(Links, CutSweepFb,
                         ::testing::Values(SweepCase{Link::Local, Action::Silence}, SweepCase{Link::Local, Action::Cut},
                                           SweepCase{Link::Local, Action::CutAndRefuse},
                                           SweepCase{Link::Remote, Action::Silence},
                                           SweepCase{Link::Remote, Action::Cut},
                                           SweepCase{Link::Remote, Action::CutAndRefuse}),
                         SweepName);

}  // namespace
}  // namespace replidex::testing
