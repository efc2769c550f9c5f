// A conflict on a row keyed by an empty text: recorded, marked and settled
// by its key '' as for any other key (the log's copy reads '' as null, which
// matched no row and recorded no key). Written and read by the
// application's own client.
#include <gtest/gtest.h>

#include "ToolPair.h"
#include "ToolRunner.h"
#include "support/AppClient.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

class ToolConflictKeys : public ToolPairTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    local_ = NewDatabaseFile("local.fdb", 3, "UTF8");
    remote_ = NewDatabaseFile("remote.fdb", 3, "UTF8");
    for (const std::string& db : {local_, remote_}) {
      AppClient app(db, "UTF8");
      app.Exec("create table K (CODE varchar(10) not null primary key, NAME varchar(20))");
      app.Commit();
    }
    Prepare("v", {"--tables", "K"});
  }
};

TEST_F(ToolConflictKeys, AConflictKeyedByAnEmptyTextIsRecordedMarkedAndSettledByIt) {
  {
    AppClient app(local_, "UTF8");
    app.Exec("insert into K (CODE, NAME) values ('', 'a')");
    app.Exec("insert into K (CODE, NAME) values ('x', 'a')");
    app.Commit();
  }
  Run({"sync"});
  for (const auto& [db, name] : {std::pair{local_, "l"}, std::pair{remote_, "r"}}) {
    AppClient app(db, "UTF8");
    EXPECT_EQ(app.Exec("update K set NAME = ?", {name}), 2);
    app.Commit();
  }
  ToolResult sync = Run({"sync"}, 1);
  EXPECT_NE(sync.out.find("2 in conflict"), std::string::npos) << sync.out;
  for (const std::string& db : {local_, remote_}) {
    AppClient app(db, "UTF8");
    // Both conflicts name their key; both sides' rows of each wait on it.
    EXPECT_EQ(app.Query("select PK1_VALUE from RPL$CONFLICTS where TABLE_NAME = 'K' order by PK1_VALUE"),
              (std::vector<Cells>{{""}, {"x"}}))
        << db;
    EXPECT_EQ(app.Query("select PK1_VALUE, trim(CONFLICT) from RPL$LOG where TABLE_NAME = 'K' order by PK1_VALUE"),
              (std::vector<Cells>{{"", "Y"}, {"", "Y"}, {"x", "Y"}, {"x", "Y"}}))
        << db;
  }
  Run({"conflicts", "choose", "--all", "remote"});
  ToolResult settle = Run({"sync"});
  EXPECT_EQ(settle.out.find("FAILED"), std::string::npos) << settle.out;
  for (const std::string& db : {local_, remote_}) {
    AppClient app(db, "UTF8");
    EXPECT_EQ(app.Query("select CODE, NAME from K order by CODE"), (std::vector<Cells>{{"", "r"}, {"x", "r"}})) << db;
    EXPECT_EQ(app.Row("select count(*) from RPL$LOG where TABLE_NAME = 'K'"), (Cells{"0"})) << db;
  }
}

}  // namespace
}  // namespace replidex::testing
