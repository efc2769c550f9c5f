// A NONE connection (--charset NONE) to UTF8 databases: keys of a column in
// another character set than the log's (WIN1252 here) are not found by
// their logged bytes. Their lines fail, stay in the log and arrive exactly
// once the configuration names a character set; no line counts as carried
// without its row. Written and read by the application's own client.
#include <gtest/gtest.h>

#include "ToolPair.h"
#include "ToolRunner.h"
#include "support/AppClient.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

class ToolNoneConnection : public ToolPairTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    local_ = NewDatabaseFile("local.fdb", 3, "UTF8");
    remote_ = NewDatabaseFile("remote.fdb", 3, "UTF8");
    for (const std::string& db : {local_, remote_}) {
      AppClient app(db, "UTF8");
      app.Exec("create table KW (CODE varchar(20) character set WIN1252 not null primary key, NAME varchar(20))");
      app.Exec("create table K (CODE varchar(20) character set UTF8 not null primary key, NAME varchar(20))");
      app.Commit();
    }
    Prepare("v", {"--tables", "KW,K"}, {"--charset", "NONE"});
  }

  std::vector<Cells> Rows(const std::string& db, const std::string& table) {
    AppClient app(db, "UTF8");
    return app.Query("select CODE, NAME from " + table + " order by CODE");
  }
};

TEST_F(ToolNoneConnection, KeysOfAnotherCharacterSetFailTheirLinesUntilACharacterSetIsSet) {
  const std::vector<std::string> latin = {"\xC3\xA9",
                                          "Stra\xC3\x9F"
                                          "e",
                                          "\xE2\x82\xAC"
                                          "uro"};  // é Straße €uro
  {
    AppClient app(local_, "UTF8");
    for (const std::string& k : latin) app.Exec("insert into KW (CODE, NAME) values (?, 'n')", {k});
    app.Exec("insert into KW (CODE, NAME) values ('x', 'n')");
    // A key of the log's own character set is found over NONE too.
    app.Exec("insert into K (CODE, NAME) values (?, 'n')", {"\xD0\xB6\xF0\x9F\x98\x80"});
    app.Commit();
  }
  // Each line of a non-ASCII WIN1252 key fails, in every run, and says why.
  for (int run = 0; run < 2; ++run) {
    ToolResult sync = Run({"sync"}, 1);
    EXPECT_NE(sync.out.find("3 failed"), std::string::npos) << sync.out << sync.err;
    EXPECT_NE(sync.out.find("its key CODE is a text of WIN1252 in the local database, which a NONE connection "
                            "compares with the key's UTF8 bytes of the log"),
              std::string::npos)
        << sync.out;
  }
  EXPECT_EQ(Rows(remote_, "KW"), (std::vector<Cells>{{"x", "n"}}));
  EXPECT_EQ(Rows(remote_, "K"), (std::vector<Cells>{{"\xD0\xB6\xF0\x9F\x98\x80", "n"}}));
  {
    AppClient app(local_, "UTF8");
    EXPECT_EQ(app.Row("select count(*) from RPL$LOG where TABLE_NAME = 'KW'"), (Cells{"3"}));
  }

  // With a character set the pending lines arrive, byte for byte.
  Run({"config", "init", "--name", "v", "--charset", "UTF8"});
  ToolResult sync = Run({"sync"});
  EXPECT_EQ(sync.out.find("FAILED"), std::string::npos) << sync.out;
  EXPECT_EQ(Rows(remote_, "KW"), Rows(local_, "KW"));
  EXPECT_EQ(Rows(remote_, "KW").size(), 4u);
}

}  // namespace
}  // namespace replidex::testing
