// Refused log rows through the tool: a run sums them in one line per table
// and reason with a few of the lines, later runs leave them out, `log
// refused` lists them, `log purge --refused` deletes them and records it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "DemoTemplate.h"
#include "ToolRunner.h"
#include "support/FbTestSupport.h"

namespace replidex::testing {
namespace {

namespace fs = std::filesystem;

class ToolLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("replidex-tool");
    home_ = dir_->Path() + "/config";
    demo_ = dir_->Path() + "/demo";
    demo_result_ = CopyOfDemo(demo_);
    ini_ = demo_ + "/replidex.ini";
    local_ = demo_ + "/local.fdb";
  }
  ToolResult Tool(std::vector<std::string> args) {
    std::vector<std::string> all = {"--config", ini_};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all, home_);
  }
  std::unique_ptr<TempDir> dir_;
  std::string home_, demo_, ini_, local_;
  ToolResult demo_result_;
};

TEST_F(ToolLog, RefusedRowsAreSummedListedAndPurged) {
  ASSERT_EQ(demo_result_.status, 0) << demo_result_.out << demo_result_.err;
  // Three forged rows no capture writes (an integer key that is no number),
  // and a genuine change.
  for (int n = 1; n <= 3; ++n)
    Sql(local_, "insert into RPL$LOG (CODE, LOGIN, OPERATION_DATE, TABLE_NAME, PK1_NAME, PK1_VALUE, PRIORITY) select " +
                    std::to_string(900000 + n) + ", LOGIN, 'now', 'CUSTOMERS', 'ID', 'x" + std::to_string(n) +
                    "', 1 from RPL$USERS");
  Sql(local_, "update CUSTOMERS set CITY = 'Lyon' where ID = 1", "SYSDBA");

  ToolResult first = Tool({"sync"});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  const std::string reason =
      "  refused: 3 lines of table CUSTOMERS in the local database: its PK1_VALUE is not the text of a value of type "
      "INTEGER (left in the log; 'replidex --config " +
      ini_ + " log refused' lists them)";
  for (const std::string& part : {std::string("1 line replicated, 0 failed, 0 in conflict, 3 refused"), reason,
                                  std::string("    CUSTOMERS ID=x1"), std::string("    CUSTOMERS ID=x3")})
    EXPECT_NE(first.out.find(part), std::string::npos) << part << "\n" << first.out;
  // One line for the three, with its three lines: not two lines per row.
  EXPECT_LE(Lines(first.out).size(), 10u) << first.out;

  // The next run does not read them again.
  ToolResult second = Tool({"sync"});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(second.out, "");
  // With --verbose it does, and shows them again.
  ToolResult verbose = Tool({"sync", "--verbose"});
  EXPECT_EQ(verbose.status, 1) << verbose.out << verbose.err;
  EXPECT_NE(verbose.out.find(reason), std::string::npos) << verbose.out;

  ToolResult listed = Tool({"log", "refused"});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  const std::vector<std::string> lines = Lines(listed.out);
  ASSERT_EQ(lines.size(), 4u) << listed.out;
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(lines[n].rfind("local  " + std::to_string(900001 + n) + "  ", 0), 0u) << lines[n];
    EXPECT_NE(lines[n].find("The log line of table CUSTOMERS was refused: its PK1_VALUE is not the text of a value "
                            "of type INTEGER!"),
              std::string::npos)
        << lines[n];
  }
  EXPECT_EQ(lines[3].rfind("3 refused log rows: 3 in the local database, 0 in the remote database", 0), 0u) << lines[3];

  ToolResult usage = Tool({"log", "purge"});
  EXPECT_EQ(usage.status, 2) << usage.out << usage.err;
  ToolResult young = Tool({"log", "purge", "--refused", "--older-than", "1d"});
  ASSERT_EQ(young.status, 0) << young.out << young.err;
  EXPECT_EQ(young.out.rfind("Deleted 0 refused log rows logged before ", 0), 0u) << young.out;
  ToolResult purged = Tool({"log", "purge", "--refused"});
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_EQ(purged.out, "Deleted 3 refused log rows: 3 in the local database, 0 in the remote database\n");
  EXPECT_EQ(Scalar(local_, "select count(*) from RPL$LOG where CODE > 900000"), "0");
  // The purge is in the configuration's last-run record.
  bool recorded = false;
  for (const auto& f : fs::recursive_directory_iterator(dir_->Path()))
    if (f.is_regular_file() && ReadFile(f.path().string()).find("PurgedRefused=3\n") != std::string::npos)
      recorded = true;
  EXPECT_TRUE(recorded);
  ToolResult none = Tool({"log", "refused"});
  EXPECT_EQ(none.out, "0 refused log rows: 0 in the local database, 0 in the remote database\n");
}

}  // namespace
}  // namespace replidex::testing
