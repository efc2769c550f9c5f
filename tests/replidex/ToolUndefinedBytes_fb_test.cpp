// WIN1252 databases connected with UTF8, as for UTF8 columns in such a
// database: a WIN1252 text holding a byte that Windows-1252 leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) reads as 0x00 over that connection. Its
// line fails with a message that names the column and what to connect
// with, and stays in the log, instead of arriving changed; once connected
// with WIN1252 it arrives byte for byte. Written and read by the
// application's own client over NONE, which takes the bytes as they are.
#include <gtest/gtest.h>

#include "ToolPair.h"
#include "ToolRunner.h"
#include "support/AppClient.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

class ToolUndefinedBytes : public ToolPairTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    local_ = NewDatabaseFile("local.fdb", 3, "WIN1252");
    remote_ = NewDatabaseFile("remote.fdb", 3, "WIN1252");
    for (const std::string& db : {local_, remote_}) {
      AppClient app(db, "NONE");
      app.Exec("create table W (ID integer not null primary key, V varchar(10), M blob sub_type 1)");
      app.Commit();
    }
    Prepare("v", {"--tables", "W"}, {"--dialect", "3", "--charset", "UTF8"});
  }

  std::vector<Cells> Rows(const std::string& db) {
    AppClient app(db, "NONE");
    return app.Query("select ID, V, M from W order by ID");
  }
};

TEST_F(ToolUndefinedBytes, AnUndefinedByteFailsItsLineUntilTheConnectionTakesItThenArrivesExactly) {
  struct Row {
    const char* id;
    Cell v, m;
    const char* failing;  // the column whose line fails over UTF8
  };
  const Row rows[] = {
      {"1",
       "a\x81"
       "b",
       std::nullopt, "V"},
      {"2", "\x8D\x8F\x90\x9D", std::nullopt, "V"},
      {"3", std::nullopt, "x\x81", "M"},
      {"4", "\xE9\x80", "\x80\xFF", nullptr},  // é€ and €ÿ: characters of Windows-1252
  };
  {
    AppClient app(local_, "NONE");
    for (const Row& r : rows) app.Exec("insert into W (ID, V, M) values (?, ?, ?)", {r.id, r.v, r.m});
    app.Commit();
  }
  const std::vector<Cells> written = Rows(local_);
  ASSERT_EQ(written.size(), std::size(rows));

  ToolResult utf8 = Run({"sync"}, 1);
  for (const Row& r : rows) {
    if (!r.failing) continue;
    const std::string failed = std::string("W ID=") + r.id +
                               ": The log line of table W cannot be carried exactly: its column " + r.failing +
                               ", a text of WIN1252, reads with a 0x00 byte over the UTF8 connection";
    EXPECT_NE(utf8.out.find(failed), std::string::npos) << failed << "\n" << utf8.out;
  }
  EXPECT_EQ(Rows(remote_), (std::vector<Cells>{written[3]}));
  {
    AppClient app(local_, "NONE");
    EXPECT_EQ(app.Row("select count(*) from RPL$LOG"), (Cells{"3"}));
  }

  Run({"config", "init", "--name", "v", "--charset", "WIN1252"});
  ToolResult win1252 = Run({"sync"});
  EXPECT_EQ(win1252.out.find("FAILED"), std::string::npos) << win1252.out;
  EXPECT_EQ(Rows(remote_), written);
}

}  // namespace
}  // namespace replidex::testing
