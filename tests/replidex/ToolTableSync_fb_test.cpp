// replidex compare, load and the status warning, on the databases of the demo.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "DemoTemplate.h"
#include "HeldRows.h"
#include "ToolRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

class ToolTableSync : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("replidex-tool");
    home_ = dir_->Path() + "/config";
    demo_ = dir_->Path() + "/demo";
    ToolResult demo = CopyOfDemo(demo_);
    ASSERT_EQ(demo.status, 0) << demo.err;
    ini_ = demo_ + "/replidex.ini";
    local_ = demo_ + "/local.fdb";
    remote_ = demo_ + "/remote.fdb";
  }
  std::vector<std::string> Args(std::vector<std::string> args) {
    std::vector<std::string> all = {"--config", ini_};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Without a terminal, a compare or load that takes over half a second (a
  // slow or loaded machine) also prints "TABLE: range N of M" now and then;
  // the checks are on the rest of what it prints.
  ToolResult Tool(std::vector<std::string> args) {
    ToolResult r = RunTool(Args(std::move(args)), home_);
    static const std::regex range("[^ \n][^\n]*: range [0-9]+ of [0-9]+");
    std::istringstream in(r.out);
    std::string kept, line;
    while (std::getline(in, line))
      if (!std::regex_match(line, range)) kept += line + "\n";
    if (!r.out.empty() && r.out.back() != '\n' && !kept.empty()) kept.pop_back();
    r.out = kept;
    return r;
  }
  // A table on both sides: filled on the local side before its triggers
  // exist, scripted on both sides, granted to the replication logins.
  void AddTable(const std::string& name, int rows) {
    for (const auto& db : {local_, remote_})
      Sql(db, {"create table " + name + " (ID integer not null primary key, NAME varchar(40))"});
    if (rows > 0)
      Sql(local_, {"execute block as declare i integer = 1; begin while (i <= " + std::to_string(rows) +
                   ") do begin insert into " + name + " values (:i, 'item ' || :i); i = i + 1; end end"});
    ASSERT_EQ(Tool({"script", "--tables", name, "--apply"}).status, 0);
    ASSERT_EQ(Tool({"script", "--side", "remote", "--tables", name, "--apply"}).status, 0);
    Sql(local_, {"grant all on " + name + " to OFFICE"});
    Sql(remote_, {"grant all on " + name + " to BRANCH"});
  }
  std::unique_ptr<TempDir> dir_;
  std::string home_, demo_, ini_, local_, remote_;
};

TEST_F(ToolTableSync, CompareListsTheDifferingKeysAndRepairMakesThemEqual) {
  ToolResult equal = Tool({"compare"});
  EXPECT_EQ(equal.status, 0) << equal.err;
  EXPECT_EQ(Lines(equal.out),
            (std::vector<std::string>{"CUSTOMERS: 4 local rows, 4 remote rows: equal",
                                      "ORDERS: 5 local rows, 5 remote rows: equal", "2 tables compared: 0 differ."}));
  // Differences the replication log does not know of, and one it does.
  Sql(remote_, {"update CUSTOMERS set CITY = 'Lyon' where ID = 2",
                "insert into CUSTOMERS (ID, NAME, CITY) values (20, 'Twenty', null)",
                "insert into CUSTOMERS (ID, NAME, CITY) values (21, 'Twenty-one', null)", "delete from RPL$LOG"});
  Sql(local_, {"delete from ORDERS where CUSTOMER_ID = 2 and LINE_NO = 1", "delete from RPL$LOG",
               "update CUSTOMERS set NAME = 'Pending' where ID = 1"});
  ToolResult differ = Tool({"compare", "--limit", "1"});
  EXPECT_EQ(differ.status, 1) << differ.err;
  EXPECT_EQ(differ.err, "");
  EXPECT_EQ(Lines(differ.out),
            (std::vector<std::string>{"CUSTOMERS: 4 local rows, 6 remote rows: 2 only remote, 1 different, 1 pending",
                                      "  only remote  ID=20", "  only remote  ... and 1 more", "  different    ID=2",
                                      "  pending      ID=1",
                                      "  (pending: changes logged on a side that the next sync carries)",
                                      "ORDERS: 4 local rows, 5 remote rows: 1 only remote",
                                      "  only remote  CUSTOMER_ID=2, LINE_NO=1", "2 tables compared: 2 differ."}))
      << differ.out;
  ToolResult json = Tool({"compare", "--tables", "customers", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "{\"schema\":\"replidex-compare\",\"version\":1,\"equal\":false,\"tables\":[{\"table\":\"CUSTOMERS\","
            "\"key\":[\"ID\"],\"local_rows\":4,\"remote_rows\":6,"
            "\"equal\":false,\"only_local\":{\"total\":0,\"keys\":[]},\"only_remote\":{\"total\":2,\"keys\":[[\"20\"],"
            "[\"21\"]]},\"different\":{\"total\":1,\"keys\":[[\"2\"]]},\"pending\":{\"total\":1,\"keys\":[[\"1\"]]},"
            "\"in_conflict\":{\"total\":0,\"keys\":[]},\"local_only_columns\":[],\"remote_only_columns\":[],"
            "\"uncompared_columns\":[]}]}\n");
  EXPECT_EQ(SchemaFault(dir_->Path(), json.out, "compare"), "") << json.out;

  // The local side wins; without --delete-extra the rows only on the remote
  // side stay, and are listed.
  ToolResult keep = Tool({"compare", "--repair", "local"});
  EXPECT_EQ(keep.status, 1) << keep.out << keep.err;
  EXPECT_NE(keep.out.find("1 updated, 0 deleted in the remote database"), std::string::npos) << keep.out;
  EXPECT_NE(keep.out.find("2 rows only in the remote database, kept (--delete-extra deletes them):"),
            std::string::npos);
  EXPECT_EQ(Scalar(remote_, "select CITY from CUSTOMERS where ID = 2"), "Arlington");
  ToolResult repair = Tool({"compare", "--repair", "local", "--delete-extra"});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  EXPECT_NE(repair.out.find("  1 row with changes not yet replicated: left for the next sync"), std::string::npos);
  EXPECT_NE(repair.out.find("after the repair: CUSTOMERS: 4 local rows, 4 remote rows: 1 pending"), std::string::npos)
      << repair.out;
  EXPECT_NE(repair.out.find("after the repair: ORDERS: 4 local rows, 4 remote rows: equal"), std::string::npos);
  // Written as the remote side's replication login: nothing logged there.
  EXPECT_EQ(Scalar(remote_, "select count(*) from RPL$LOG"), "0");
  ASSERT_EQ(Tool({"sync", "--quiet"}).status, 0);
  ToolResult after = Tool({"compare"});
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_EQ(Scalar(remote_, "select NAME from CUSTOMERS where ID = 1"), "Pending");
}

TEST_F(ToolTableSync, RefusalsAndWrongCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"compare", "--tables", "PRICES"},
       3,
       "replidex: PRICES is not replicated: the local database " /* path follows */},
      {{"load", "--tables", "CUSTOMERS,PRICES", "--from", "remote"}, 3, "replidex: PRICES is not replicated"},
      {{"compare", "--tables", "NOPE"}, 3, "replidex: NOPE: no such table in the local database"},
      {{"compare", "--tables", "CUSTOMERS", "--all"}, 2, "replidex: give --tables or --all, not both"},
      {{"compare", "--delete-extra"}, 2, "replidex: --delete-extra goes with --repair"},
      {{"compare", "--repair", "both"}, 2, "replidex: --repair must be local or remote, not 'both'"},
      {{"load", "--tables", "CUSTOMERS"}, 2, "replidex: 'replidex load' needs --from local|remote"},
      {{"load", "--from", "local"}, 2, "replidex: 'replidex load' needs --tables T1,T2"},
      {{"compare", "--chunk", "0"}, 2, "replidex: --chunk must be at least 1"},
  };
  Sql(remote_, {"delete from CUSTOMERS where ID = 4", "delete from RPL$LOG"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ToolResult r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
  }
  // The refused load changed nothing, not even the table that was fine.
  EXPECT_EQ(Scalar(local_, "select count(*) from CUSTOMERS"), "4");
}

TEST_F(ToolTableSync, AddingATableToARunningSetup) {
  for (const auto& db : {local_, remote_})
    Sql(db, {"create table PRODUCTS (ID integer not null primary key, NAME varchar(40), PRICE integer)"});
  Sql(local_, {"insert into PRODUCTS values (1, 'Gear', 450)", "insert into PRODUCTS values (2, 'Widget', null)"});
  ASSERT_EQ(Tool({"script", "--tables", "PRODUCTS", "--apply"}).status, 0);
  ToolResult status = Tool({"status"});
  EXPECT_EQ(status.status, 1) << status.err;  // attention: triggers on one side
  EXPECT_NE(status.out.find("Warning: PRODUCTS has change-capture triggers in the local database only; script the "
                            "remote database too ('replidex --config " +
                            ini_ + " script --side remote --tables PRODUCTS --apply')"),
            std::string::npos)
      << status.out;
  ASSERT_EQ(Tool({"script", "--side", "remote", "--tables", "PRODUCTS", "--apply"}).status, 0);
  EXPECT_EQ(Tool({"status"}).out.find("Warning:"), std::string::npos);
  // The demo's databases name the tables the log reads in RPL$TABLES.
  Sql(local_, {"grant all on PRODUCTS to OFFICE", "insert into RPL$TABLES values ('PRODUCTS', null, null)"});
  Sql(remote_, {"grant all on PRODUCTS to BRANCH", "insert into RPL$TABLES values ('PRODUCTS', null, null)"});
  ToolResult load = Tool({"load", "--tables", "PRODUCTS", "--from", "local"});
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.out,
            "PRODUCTS: 2 source rows in the local database; 2 inserted, 0 updated, 0 deleted in the remote database (1 "
            "of 1 range written)\n");
  EXPECT_EQ(Tool({"compare"}).status, 0);
  // From now on the replication carries its changes.
  Sql(remote_, {"update PRODUCTS set PRICE = 1100 where ID = 2"});
  ASSERT_EQ(Tool({"sync", "--quiet"}).status, 0);
  EXPECT_EQ(Scalar(local_, "select PRICE from PRODUCTS where ID = 2"), "1100");
  EXPECT_EQ(Tool({"compare", "--tables", "PRODUCTS"}).status, 0);
}

TEST_F(ToolTableSync, KeysWithControlCharactersAreShownEscaped) {
  for (const auto& db : {local_, remote_})
    Sql(db, {"create table TXT (K varchar(20) not null primary key, N integer)"});
  ASSERT_EQ(Tool({"script", "--tables", "TXT", "--apply"}).status, 0);
  ASSERT_EQ(Tool({"script", "--side", "remote", "--tables", "TXT", "--apply"}).status, 0);
  Sql(local_, {"grant all on TXT to OFFICE"});
  Sql(remote_,
      {"grant all on TXT to BRANCH",
       "insert into TXT (K, N) values ('a' || ascii_char(10) || 'b' || ascii_char(27), 1)", "delete from RPL$LOG"});
  ToolResult r = Tool({"compare", "--tables", "TXT"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("  only remote  K=a\\nb\\x1b\n"), std::string::npos) << r.out;
  ToolResult j = Tool({"compare", "--tables", "TXT", "--json"});
  EXPECT_NE(j.out.find("\"keys\":[[\"a\\u000ab\\u001b\"]]"), std::string::npos) << j.out;
  EXPECT_EQ(SchemaFault(dir_->Path(), j.out, "compare"), "") << j.out;
}

// A load killed, or stopped, while it waits in the middle of a range for a
// key that an open transaction of the application holds: the ranges before
// it are there whole, the one it waits in is not, and the next load or a
// repair finishes the table.
TEST_F(ToolTableSync, AKilledLoadLeavesWholeRangesAndTheNextLoadOrRepairFinishes) {
  const int rows = 2000, chunk = 20, held = 1010;  // held: the 10th key of range 51
  const int before = (held - 1) / chunk * chunk;   // 1000 keys in the ranges before it
  AddTable("BIG", rows);
  SharedEmbeddedEngine engine(dir_->Path());
  // Started against a held key, the load is returned once the ranges before
  // it are committed and the transaction of the held key's range has written
  // its rows before the key (monitoring tables, seen through isql).
  auto loadUpToTheHeldKey = [&] {
    auto p = std::make_unique<ToolProcess>(
        Args({"load", "--tables", "BIG", "--from", "local", "--chunk", std::to_string(chunk)}), home_, "",
        engine.Env());
    const std::string look =
        "set heading off;\nselect count(*) from BIG;\nselect coalesce(max(r.MON$RECORD_INSERTS), 0) from "
        "MON$TRANSACTIONS t join MON$ATTACHMENTS a on a.MON$ATTACHMENT_ID = t.MON$ATTACHMENT_ID join "
        "MON$RECORD_STATS r on r.MON$STAT_ID = t.MON$STAT_ID where a.MON$USER = 'BRANCH';\nquit;\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    std::string seen;
    while (std::chrono::steady_clock::now() < end) {
      IsqlProcess isql(engine, remote_, engine.Dir() + "/look.log");
      isql.Write(look);
      if (isql.Finish() != 0) throw std::runtime_error("isql failed: " + isql.Log());
      seen = isql.Log();
      std::istringstream in(seen);
      long long committed = -1, written = -1;
      in >> committed >> written;
      if (committed == before && written >= held - before - 1) return p;
      if (p->Pump(100) && !p->Running()) break;  // ended: the key was not held
    }
    ADD_FAILURE() << "the load did not reach the held key: " << seen << p->Sofar().out << p->Sofar().err;
    return p;
  };
  auto committed = [&] { return std::stoi(Scalar(remote_, "select count(*) from BIG")); };
  const std::string holdKey = "insert into BIG (ID, NAME) values (" + std::to_string(held) + ", 'held')";

  {
    auto lock = std::make_unique<HeldRows>(engine, remote_, holdKey);
    auto p = loadUpToTheHeldKey();
    p->Signal(SIGKILL);
    EXPECT_EQ(p->Wait(60000).status, 128 + SIGKILL);
    // The application's transaction ends with its process: a rollback would
    // wait for the locks that the killed load left in the engine they share.
    lock.reset();
  }
  EXPECT_EQ(committed(), before);
  ToolResult resumed = Tool({"load", "--tables", "BIG", "--from", "local", "--chunk", std::to_string(chunk)});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.out.find(std::to_string(rows - before) + " inserted, 0 updated"), std::string::npos) << resumed.out;
  EXPECT_EQ(Tool({"compare", "--tables", "BIG"}).status, 0);

  // Again from an empty table, stopped by SIGTERM: the range it waits in is
  // finished once the key is free, and the load stops after it. A repair
  // writes the rest.
  Sql(remote_, {"delete from BIG", "delete from RPL$LOG"});
  {
    HeldRows lock(engine, remote_, holdKey);
    auto p = loadUpToTheHeldKey();
    p->Signal(SIGTERM);
    lock.Release();
    ToolResult stopped = p->Wait(120000);
    EXPECT_EQ(stopped.status, 4) << stopped.out << stopped.err;
    EXPECT_EQ(stopped.err,
              "replidex: stopped between two ranges: every range written is whole; run the same command again to "
              "finish\n");
  }
  EXPECT_EQ(committed(), before + chunk);
  ToolResult repair = Tool({"compare", "--tables", "BIG", "--repair", "local"});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  EXPECT_EQ(Scalar(remote_, "select count(*) from BIG"), std::to_string(rows));
  EXPECT_EQ(Scalar(remote_, "select count(*) from RPL$LOG"), "0");
}

}  // namespace
}  // namespace replidex::testing
