// The typed record of the current log line: the default log reads it once and
// keeps it while the line is unchanged, so every change of the lines or of the
// place must show in the next read, and its columns must be those the generic
// reading by name gives.
#include <gtest/gtest.h>

#include <functional>

#include <replidex/NvLog/NvLog.h>
#include <replidex/NvReplicator/NvReplicator.h>

namespace replidex {
namespace {

// Two lines of two tables, every text column of the first one set.
void AddLines(TNvMemoryData* lines) {
  lines->Append();
  const char* texts[] = {
      "TABLE_NAME", "PK1_NAME",   "PK2_NAME",   "PK3_NAME",      "PK1_GEN",       "PK2_GEN",
      "PK3_GEN",    "GEN1_NAME",  "GEN2_NAME",  "GEN3_NAME",     "REF_FIELD",     "PROCEDURE_STATEMENT",
      "PK1_VALUE",  "PK2_VALUE",  "PK3_VALUE",  "OLD_PK1_VALUE", "OLD_PK2_VALUE", "OLD_PK3_VALUE",
      "GEN1_VALUE", "GEN2_VALUE", "GEN3_VALUE", "REF_VALUE",     "REF_TABLE",     "REF_TABLE_KEY"};
  for (const char* name : texts) lines->FieldByName(name)->SetAsString(std::string("a ") + name);
  lines->FieldByName("PRIORITY")->SetAsInteger(7);
  lines->FieldByName("LOCAL")->SetAsInteger(1);
  lines->FieldByName("STATE")->SetAsInteger(lsConflict);
  lines->Post();
  lines->Append();
  lines->FieldByName("TABLE_NAME")->SetAsString("B");
  lines->FieldByName("PK1_NAME")->SetAsString("ID");
  lines->FieldByName("PK1_VALUE")->SetAsString("2");
  lines->FieldByName("PRIORITY")->SetAsInteger(1);
  lines->Post();
  lines->First();
}

// Every column of the record against the same line read by name.
void ExpectSameLine(const TNvLogLine& typed, const TNvLogLine& byName) {
  EXPECT_EQ(typed.table, byName.table);
  EXPECT_EQ(typed.pkName, byName.pkName);
  EXPECT_EQ(typed.pkValue, byName.pkValue);
  EXPECT_EQ(typed.pkGen, byName.pkGen);
  EXPECT_EQ(typed.oldPkValue, byName.oldPkValue);
  EXPECT_EQ(typed.genName, byName.genName);
  EXPECT_EQ(typed.genValue, byName.genValue);
  EXPECT_EQ(typed.refField, byName.refField);
  EXPECT_EQ(typed.refValue, byName.refValue);
  EXPECT_EQ(typed.refTable, byName.refTable);
  EXPECT_EQ(typed.refTableKey, byName.refTableKey);
  EXPECT_EQ(typed.statement, byName.statement);
  EXPECT_EQ(typed.priority, byName.priority);
  EXPECT_EQ(typed.local, byName.local);
  EXPECT_EQ(typed.state, byName.state);
}

TEST(LogLine, TheRecordHoldsTheColumnsTheLineHasByName) {
  TNvReplicator r(nullptr);
  auto* log = static_cast<TNvLog*>(r.Log());
  AddLines(log->Lines);
  for (int line = 0; line < 2; ++line) {
    const TNvLogLine typed = log->Line();
    ExpectSameLine(typed, log->TNvCustomLog::Line());
    log->Next();
  }
  log->First();
  const TNvLogLine& first = log->Line();
  EXPECT_EQ(first.pkGen[2], "a PK3_GEN");
  EXPECT_EQ(first.oldPkValue[1], "a OLD_PK2_VALUE");
  EXPECT_EQ(first.genValue[0], "a GEN1_VALUE");
  EXPECT_EQ(first.refTableKey, "a REF_TABLE_KEY");
  EXPECT_EQ(first.priority, "7");
  EXPECT_TRUE(first.local);
  EXPECT_EQ(first.state, lsConflict);
  EXPECT_TRUE(first.Procedure());
  EXPECT_TRUE(first.Reference());
}

// Each change is made after the first line was read; the next read must see
// the line the log is on, as it is now.
TEST(LogLine, EveryChangeOfTheLinesOrThePlaceShowsInTheNextRead) {
  struct Case {
    const char* name;
    std::function<void(TNvLog*)> change;
    const char* table;  // of the line read after the change
    const char* value;  // its PK1_VALUE
  };
  auto set = [](const char* column, const char* text) {
    return [=](TNvLog* log) {
      log->Edit();
      log->FieldByName(column)->SetAsString(text);
      log->Post();
    };
  };
  const Case cases[] = {
      {"a value posted", set("PK1_VALUE", "changed"), "a TABLE_NAME", "changed"},
      {"the next line", [](TNvLog* log) { log->Next(); }, "B", "2"},
      {"the last, then the first",
       [](TNvLog* log) {
         log->Last();
         log->First();
       },
       "a TABLE_NAME", "a PK1_VALUE"},
      {"the lines sorted, then the first",
       [](TNvLog* log) {
         log->Lines->SortOnFields("PRIORITY", false, false);
         log->First();
       },
       "B", "2"},
      {"the line deleted", [](TNvLog* log) { log->Lines->Delete(); }, "B", "2"},
      {"a line inserted before",
       [](TNvLog* log) {
         log->Lines->Insert();
         log->FieldByName("TABLE_NAME")->SetAsString("C");
         log->FieldByName("PK1_VALUE")->SetAsString("3");
         log->Lines->Post();
       },
       "C", "3"},
      {"an edit cancelled",
       [](TNvLog* log) {
         log->Edit();
         log->FieldByName("PK1_VALUE")->SetAsString("not kept");
         log->Lines->Cancel();
       },
       "a TABLE_NAME", "a PK1_VALUE"},
      {"the lines emptied and refilled",
       [](TNvLog* log) {
         log->Lines->EmptyTable();
         log->Lines->Append();
         log->FieldByName("TABLE_NAME")->SetAsString("D");
         log->FieldByName("PK1_VALUE")->SetAsString("4");
         log->Lines->Post();
         log->First();
       },
       "D", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNvReplicator r(nullptr);
    auto* log = static_cast<TNvLog*>(r.Log());
    AddLines(log->Lines);
    EXPECT_EQ(log->Line().table, "a TABLE_NAME");
    c.change(log);
    EXPECT_EQ(log->Line().table, c.table);
    EXPECT_EQ(log->Line().pkValue[0], c.value);
    ExpectSameLine(log->Line(), log->TNvCustomLog::Line());
  }
}

// UpdateLine stores the values the replicator rewrites and nothing else: a
// column left as it was keeps its null.
TEST(LogLine, UpdateLineStoresTheRewrittenValuesAndKeepsTheNullsOfTheOthers) {
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "the default log's" : "the generic, by name");
    TNvReplicator r(nullptr);
    auto* log = static_cast<TNvLog*>(r.Log());
    AddLines(log->Lines);
    log->Next();  // the line of B: its other values are null
    TNvLogLine line = log->Line();
    line.oldPkValue = line.pkValue;
    line.pkValue[0] = "20";
    line.genValue[1] = "gen";
    if (typed) log->UpdateLine(line);
    else log->TNvCustomLog::UpdateLine(line);
    EXPECT_EQ(log->FBN("PK1_VALUE"), "20");
    EXPECT_EQ(log->FBN("OLD_PK1_VALUE"), "2");
    EXPECT_EQ(log->FBN("GEN2_VALUE"), "gen");
    EXPECT_EQ(log->Line().pkValue[0], "20");
    EXPECT_EQ(log->Line().genValue[1], "gen");
    for (const char* untouched : {"PK2_VALUE", "OLD_PK2_VALUE", "GEN1_VALUE", "REF_VALUE"})
      EXPECT_TRUE(log->FieldByName(untouched)->IsNull()) << untouched;
    log->First();
    EXPECT_EQ(log->Line().pkValue[0], "a PK1_VALUE") << "the other line is unchanged";
  }
}

}  // namespace
}  // namespace replidex
