// Genuine changes of tables keyed by every type the capture logs, on dialect
// 1 and dialect 3 databases, in NONE and UTF8: every line the triggers write
// is admitted (the texts the engine writes for its keys are the ones the
// check takes) and carried, and nothing is left in the log.
#include <gtest/gtest.h>

#include "support/ReplTestEnv.h"

namespace replidex::testing {
namespace {

struct Variant_ {
  const char* name;
  int dialect;
  const char* charset;  // of the databases and of every connection
};

class KeyTextFb : public FbTest, public ::testing::WithParamInterface<Variant_> {};

struct KeyTable {
  std::string type;
  std::vector<std::string> keys;  // SQL literals
};

std::vector<KeyTable> Tables(int dialect) {
  std::vector<KeyTable> t = {
      {"integer", {"-2147483648", "0", "7"}},
      {"smallint", {"-32768", "12"}},
      {"numeric(9,2)", {"-0.05", "0", "12.5"}},
      {"numeric(18,4)", {"-12.25", "0.0001"}},
      {"double precision", {"1.5", "-1.25e-7", "1e20", "100"}},
      {"float", {"0.1", "3.14159"}},
      {"char(5)", {"'ab'", "' x'", "'abcde'"}},
      {"varchar(10)", {"'ab'", "'ab c'", "'O''Hara'"}},
      {"timestamp", {"'2024-01-02 03:04:05.6'", "'2024-01-02'", "'0001-01-01 00:30:00'"}},
  };
  if (dialect == 3) {
    t.push_back({"bigint", {"-9223372036854775808", "42"}});
    t.push_back({"date", {"'2024-02-29'", "'0001-01-01'"}});
    t.push_back({"time", {"'00:00:00'", "'23:59:59.9999'"}});
    t.push_back({"boolean", {"true", "false"}});
  }
  return t;
}

TEST_P(KeyTextFb, GenuineKeysOfEveryTypeAreAdmittedAndCarried) {
  const Variant_ v = GetParam();
  const std::vector<KeyTable> tables = Tables(v.dialect);
  std::vector<TableSpec> keyed;
  for (size_t i = 0; i < tables.size(); ++i) {
    TableSpec s;
    s.name = "K" + std::to_string(i);
    s.ddl = "create table " + s.name + " (K " + tables[i].type + " not null primary key, V varchar(10))";
    s.pk1 = "K";
    keyed.push_back(s);
  }
  const std::string local = NewDatabaseFile("local.fdb", v.dialect, v.charset);
  const std::string remote = NewDatabaseFile("remote.fdb", v.dialect, v.charset);
  // The engine's own string functions: a UTF8 database cannot declare the
  // UDFs' CSTRING(32767).
  PrepareDatabase(local, kRemoteRepl, keyed, "SYSDBA", false, true);
  PrepareDatabase(remote, kLocalRepl, keyed, "SYSDBA", false, true);
  {
    Conn app(local, kApp, "", v.dialect, v.charset);
    for (size_t i = 0; i < tables.size(); ++i)
      for (const auto& key : tables[i].keys) {
        const std::string t = keyed[i].name;
        app.Exec("insert into " + t + " (K, V) values (" + key + ", 'a')");
        app.Exec("update " + t + " set V = 'b' where K = " + key);
      }
    // And one deleted, logged with the old row.
    app.Exec("delete from " + keyed[0].name + " where K = 0");
    app.Commit();
  }
  ReplicatorRig rig(local, remote);
  for (TNvDBParams* side : {rig.repl->LocalDB(), rig.repl->RemoteDB()}) {
    side->SQLDialect = v.dialect;
    side->CharSet = v.charset;
  }
  EventLog ev(*rig.repl);
  rig.repl->Replicate();
  EXPECT_TRUE(ev.refused.empty()) << ev.refused[0];
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
  for (const auto& s : keyed) {
    SCOPED_TRACE(s.ddl);
    const std::string sql = "select cast(K as varchar(40)), V from " + s.name + " order by 1";
    EXPECT_EQ(Read(remote, sql), Read(local, sql));
  }
  EXPECT_EQ(PendingFor(local), 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, KeyTextFb,
                         ::testing::Values(Variant_{"Dialect1None", 1, "NONE"}, Variant_{"Dialect3Utf8", 3, "UTF8"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace replidex::testing
