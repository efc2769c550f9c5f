// The SQL texts the replicator, its log and its conflict manager give their
// queries, byte for byte, and the log's delete statement after its macros are
// pasted in for a key line and for a reference line.
#include <gtest/gtest.h>

#include <replidex/NvConflictMgr/NvConflictMgr.h>
#include <replidex/NvLog/NvLog.h>
#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

// The window of one side, as a run reads it first (one priority, 5000 rows).
std::string LogSelect(bool legacy) {
  std::string text =
      "select l.code, l.priority, l.conflict, l.table_name, l.pk1_name, l.pk1_value, l.pk1_gen, l.pk2_name, "
      "l.pk2_value, l.pk2_gen, l.pk3_name, l.pk3_value, l.pk3_gen, l.ref_field, l.ref_value, l.procedure_statement, "
      "l.gen1_name, l.gen1_value, l.gen2_name, l.gen2_value, l.gen3_name, l.gen3_value";
  if (legacy)
    text += ", (select first 1 t.ref_table from RPL$tables t where t.table_name = l.table_name) as ref_table, "
            "(select first 1 t.ref_table_key from RPL$tables t where t.table_name = l.table_name) as ref_table_key";
  text += " from RPL$log l where l.login || '' = :login and l.priority = :priority and l.code >= :first_code and "
          "l.code <= :last_code and (l.conflict is null or l.conflict <> 'R')";
  if (legacy) text += " and exists (select 1 from RPL$tables t where t.table_name = l.table_name)";
  return text + " order by l.code rows 5000";
}

TEST(QueryTextsFb, EveryQueryStartsWithItsOwnText) {
  TwoDatabases dbs({CustomerTable()});
  ReplicatorRig rig(dbs.local, dbs.remote);
  TNvReplicator& r = *rig.repl;
  EXPECT_EQ(r.FieldsQuery->GetSQL(),
            "select rf.rdb$field_name from rdb$relation_fields rf  join rdb$fields f on f.rdb$field_name = "
            "rf.rdb$field_source  where f.rdb$computed_blr is null and rf.rdb$relation_name = :Nv_table_name");
  EXPECT_EQ(r.SelectQuery->GetSQL(), "select * from %Nv_table_name_macro");
  EXPECT_EQ(r.DeleteQuery->GetSQL(), "delete from %Nv_table_name_macro");
  EXPECT_EQ(r.UpdateQuery->GetSQL(), "update %Nv_table_name_macro");
  EXPECT_EQ(r.InsertQuery->GetSQL(), "insert into %Nv_table_name_macro");
  EXPECT_EQ(r.KeyUpdateQuery->GetSQL(), "update %Nv_table_name_macro");
  for (TNvQuery* q : {r.SelectQuery, r.DeleteQuery, r.UpdateQuery, r.InsertQuery, r.KeyUpdateQuery}) {
    ASSERT_NE(q->FindMacro("Nv_table_name_macro"), nullptr);
    EXPECT_EQ(q->FindMacro("Nv_table_name_macro")->GetValue(), "");
  }
  EXPECT_EQ(r.ProcQuery->GetSQL(), "");
  EXPECT_EQ(r.GenQuery->GetSQL(), "");

  auto* log = dynamic_cast<TNvLog*>(r.Log());
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->DeleteLogQuery->GetSQL(),
            "delete from RPL$log where login = :login and table_name = '%table_name' and %pk1_value_macro and "
            "%pk2_value_macro and %pk3_value_macro and %line_macro");
  EXPECT_EQ(log->LocalLogQuery->GetSQL(), LogSelect(false));
  EXPECT_EQ(log->RemoteLogQuery->GetSQL(), log->LocalLogQuery->GetSQL());
  r.SetLegacyRplTables(true);
  EXPECT_EQ(log->LocalLogQuery->GetSQL(), LogSelect(true));
  EXPECT_EQ(log->RemoteLogQuery->GetSQL(), log->LocalLogQuery->GetSQL());
  r.SetLegacyRplTables(false);
  EXPECT_EQ(log->LocalLogQuery->GetSQL(), LogSelect(false));

  auto* mgr = dynamic_cast<TNvConflictMgr*>(r.ConflictMgr());
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(mgr->InsertConflictQuery->GetSQL(),
            "insert into RPL$conflicts (CODE, USER1, USER2, CONFLICT_DATE, TABLE_NAME, PK1_VALUE, PK2_VALUE, "
            "PK3_VALUE, REF_VALUE) values (:code, :USER1, :USER2, 'now', :TABLE_NAME, :PK1_VALUE, :PK2_VALUE, "
            ":PK3_VALUE, :REF_VALUE)");
  EXPECT_EQ(mgr->ChosenConflictsQuery->GetSQL(), "select * from RPL$conflicts where chosen_user is not null");
  EXPECT_EQ(mgr->MarkLogQuery->GetSQL(),
            "update RPL$log set conflict = :conflict where table_name = %table_name and %pk1_value_macro and "
            "%pk2_value_macro and %pk3_value_macro");
  EXPECT_EQ(mgr->DeleteLogRowsQuery->GetSQL(),
            "delete from RPL$log where table_name = %table_name and %pk1_value_macro and %pk2_value_macro and "
            "%pk3_value_macro");
  EXPECT_EQ(mgr->DeleteConflictQuery->GetSQL(), "delete from RPL$conflicts where code = :code");
}

// The delete of a handled line, as the database receives it.
TEST(QueryTextsFb, DeleteOfALineAfterItsMacros) {
  TwoDatabases dbs({CustomerTable(), OrderLineTable()});
  // Both rows are inserted under the application login, so they leave the pending log lines that
  // the test then loads.
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'a')", kApp);
  Sql(dbs.local, "insert into ORDERLINE values (1, 7, 1, 'N')", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->Connect();
  auto* log = dynamic_cast<TNvLog*>(rig.repl->Log());
  ASSERT_NE(log, nullptr);
  log->LoadLog();
  ASSERT_EQ(log->GetLineCount(), 2);
  std::vector<std::string> texts;
  // The text is read after DeleteLogLine because the macros are filled in there. The delete must
  // leave the loaded line in place: if it moved the cursor on, Next would skip the second line and
  // only one text would be collected.
  for (log->First(); !log->GetEof(); log->Next()) {
    log->DeleteLogLine();
    texts.push_back(log->DeleteLogQuery->GetSQL());
  }
  const std::string head = "delete from RPL$log where login = :login and table_name = ";
  // A null column never equals a parameter in SQL, so coalesce turns null into an empty string on
  // the column side. Without it, a line with an unused key or generator name would match no row
  // and stay pending.
  const std::string line =
      " and coalesce(pk1_name, '') = :pk1_name and coalesce(pk2_name, '') = :pk2_name and coalesce(pk3_name, '') = "
      ":pk3_name and coalesce(ref_field, '') = :ref_field and coalesce(gen1_name, '') = :gen1_name and "
      "coalesce(gen2_name, '') = :gen2_name and coalesce(gen3_name, '') = :gen3_name and coalesce(pk1_gen, '') = "
      ":pk1_gen and coalesce(pk2_gen, '') = :pk2_gen and coalesce(pk3_gen, '') = :pk3_gen and coalesce(gen1_value, "
      "'') = :gen1_value and coalesce(gen2_value, '') = :gen2_value and coalesce(gen3_value, '') = :gen3_value";
  // The customer line is found by its key value and the order line by ref_value. In both, the two
  // unused conditions become 0=0, so the statement keeps its shape.
  EXPECT_EQ(texts, (std::vector<std::string>{head + "'CUSTOMER' and pk1_value = :pk1_value and 0=0 and 0=0" + line,
                                             head + "'ORDERLINE' and ref_value = :ref_value and 0=0 and 0=0" + line}));
  // This count has to come before Disconnect: the deletes are still uncommitted, so a reader
  // outside that transaction sees both rows.
  EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$LOG where LOGIN = 'RREPL'", "SYSDBA")[0][0], "2");
  rig.repl->Disconnect();
  // Committed by Disconnect: the rows of both lines are gone.
  EXPECT_EQ(PendingFor(dbs.local), 0);
}

// The rows of replicated lines, deleted together by their CODE ranges.
TEST(QueryTextsFb, DeleteOfReplicatedLinesByCodeRanges) {
  TwoDatabases dbs({CustomerTable(), OrderLineTable()});
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'a')", kApp);
  Sql(dbs.local, "insert into ORDERLINE values (1, 7, 1, 'N')", kApp);
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (2, 'b')", kApp);
  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->Connect();
  auto* log = dynamic_cast<TNvLog*>(rig.repl->Log());
  ASSERT_NE(log, nullptr);
  log->LoadLog();
  ASSERT_EQ(log->GetLineCount(), 3);
  // The lines are CUSTOMER 1 and 2 (priority 1), then ORDERLINE 7: the
  // first and the last are replicated.
  log->First();
  log->LineReplicated();
  log->Last();
  log->LineReplicated();
  log->DeleteReplicatedRows();
  const std::string text = log->RangeDeleteQuery->GetSQL();
  EXPECT_EQ(text.rfind("execute block(RPL$A1 integer=:RPL$A1,RPL$B1 integer=:RPL$B1,RPL$A2 integer=:RPL$A2,", 0), 0u)
      << text;
  EXPECT_NE(text.find("if(RPL$A1 is not null)then begin delete from RPL$log where code between : RPL$A1 and : "
                      "RPL$B1;RPL$N=RPL$N+row_count;end\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(")\nreturns(RPL$DELETED integer)as\ndeclare RPL$N integer=0;\nbegin\n"), std::string::npos);
  rig.repl->Disconnect();
  EXPECT_EQ(Read(dbs.local, "select TABLE_NAME, PK1_VALUE from RPL$LOG"), (Rows{{"CUSTOMER", "2"}}));
}

// The rows a replicated line deletes are those loaded into it: not a refused
// row of the same key spelled with a blank (which the engine's comparison
// takes for the same text), nor the rows of another login.
TEST(QueryTextsFb, ReplicatedLinesDeleteTheirOwnRowsOnly) {
  TwoDatabases dbs({CustomerTable(), OrderLineTable()});
  Sql(dbs.local, "insert into RPL$USERS (LOGIN) values ('OTHER')");
  Sql(dbs.local, "insert into CUSTOMER (ID, NAME) values (1, 'a')", kApp);
  Sql(dbs.local, "update CUSTOMER set NAME = 'b' where ID = 1", kApp);
  Sql(dbs.local, "insert into ORDERLINE values (1, 7, 1, 'N')", kApp);
  Sql(dbs.local, "insert into RPL$LOG (CODE, LOGIN, TABLE_NAME, PK1_NAME, PK1_VALUE, PRIORITY) values (1000, 'RREPL', "
                 "'CUSTOMER', 'ID', '1 ', 1)");
  ReplicatorRig rig(dbs.local, dbs.remote);
  rig.repl->Connect();
  auto* log = dynamic_cast<TNvLog*>(rig.repl->Log());
  ASSERT_NE(log, nullptr);
  log->LoadLog();
  // CUSTOMER 1 (three rows), ORDERLINE 7 (one), the refused row.
  ASSERT_EQ(log->GetLineCount(), 3);
  std::vector<size_t> codes;
  for (log->First(); !log->GetEof(); log->Next()) {
    if (log->GetReplState() == lsRefused) continue;
    codes.push_back(log->LineCodes().size());
    log->LineReplicated();
  }
  EXPECT_EQ(codes, (std::vector<size_t>{3, 1}));
  log->DeleteReplicatedRows();
  rig.repl->Disconnect();
  EXPECT_EQ(Read(dbs.local, "select CODE, '[' || PK1_VALUE || ']', CONFLICT from RPL$LOG where LOGIN = 'RREPL'"),
            (Rows{{"1000", "[1 ]", "R"}}));
  EXPECT_EQ(Read(dbs.local, "select count(*) from RPL$LOG where LOGIN = 'OTHER'")[0][0], "4");
}

}  // namespace
}  // namespace replidex::testing
