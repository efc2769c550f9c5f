#include "DemoSample.h"

#include <cstdio>

#include "Cli.h"
#include <replidex/NvConf/NvConfSql.h>
#include <replidex/Platform/Variant.h>
#include <replidex/firebird/FbProvider.h>

namespace replidex::cli::demo {

void Say(const std::string& text) { std::printf("   %s\n", Printable(text).c_str()); }

void OpenAsOwner(TDbSession& s, const std::string& what, const std::string& db) {
  TConnectionTarget target;
  target.what = what;
  target.dbName = db;
  target.user = "SYSDBA";
  s.Open(target);
}

void AppSql(TFirebirdEnvironment& fb, const std::string& db, const std::vector<std::string>& statements, bool show) {
  fb.Ensure();
  TDbSession s;
  OpenAsOwner(s, "database", db);
  auto* fbdb = static_cast<TNvFbDatabase*>(s.Database());
  for (const auto& sql : statements) {
    if (show) Say("  " + sql);
    try {
      fbdb->ExecuteImmediate(s.Transaction(), sql);
    } catch (const std::exception& e) {
      throw ECliError("the demo's statement failed on " + db + ": " + sql + ": " + OneLine(e.what()));
    }
  }
  s.Commit();
}

std::vector<std::string> SampleSchema() {
  return {
      "create generator GEN_CUSTOMERS",
      "create table CUSTOMERS (ID integer not null primary key, NAME varchar(40) not null, CITY varchar(40))",
      "create table ORDERS (CUSTOMER_ID integer not null references CUSTOMERS (ID) on update cascade on delete "
      "cascade, LINE_NO integer not null, ITEM varchar(20) not null, QTY integer not null, primary key "
      "(CUSTOMER_ID, LINE_NO))",
      "create table PRICES (ITEM varchar(20) not null primary key, PRICE integer not null)",
      "create procedure SET_PRICE (ITEM varchar(20), PRICE integer) as begin update or insert into PRICES (ITEM, "
      "PRICE) values (:ITEM, :PRICE) matching (ITEM); end",
      // Which master table and key the reference column of a table follows:
      // the replicator reads it to carry the details of a re-keyed master.
      "create table RPL$TABLES (TABLE_NAME varchar(100) not null primary key, REF_TABLE varchar(50), "
      "REF_TABLE_KEY varchar(50))",
      "grant select on RPL$TABLES to PUBLIC",
  };
}

std::vector<std::string> SampleRows() {
  return {
      "insert into CUSTOMERS (ID, NAME, CITY) values (1, 'Ada Lovelace', 'London')",
      "insert into CUSTOMERS (ID, NAME, CITY) values (2, 'Grace Hopper', 'New York')",
      "insert into CUSTOMERS (ID, NAME, CITY) values (3, 'Alan Turing', 'Manchester')",
      "insert into ORDERS values (1, 1, 'GEAR', 2)",
      "insert into ORDERS values (2, 1, 'WIDGET', 10)",
      "insert into ORDERS values (2, 2, 'GEAR', 1)",
      "insert into ORDERS values (3, 1, 'SPROCKET', 4)",
      "insert into PRICES values ('GEAR', 450)",
      "insert into PRICES values ('WIDGET', 1100)",
      "set generator GEN_CUSTOMERS to 3",
      "insert into RPL$TABLES values ('CUSTOMERS', null, null)",
      "insert into RPL$TABLES values ('ORDERS', 'CUSTOMERS', 'ID')",
      "insert into RPL$TABLES values ('SET_PRICE', null, null)",
  };
}

std::vector<std::string> Grants(const std::string& login, bool remote) {
  std::vector<std::string> g = {
      "grant all on CUSTOMERS to " + login,
      "grant all on ORDERS to " + login,
      "grant all on PRICES to " + login,
      "grant execute on procedure RPL$SET_PRICE to " + login,
      "grant execute on procedure SET_PRICE to " + login,
  };
  // The key expression of CUSTOMERS runs on the remote database.
  if (remote) g.push_back("grant usage on generator GEN_CUSTOMERS to " + login);
  // The log and the conflicts, granted to the replication login alone (what
  // 'replidex users add' does).
  for (const TNvStatement& st : confsql::UserGrantStatements(login, true, false)) g.push_back(st.front());
  return g;
}

}  // namespace replidex::cli::demo
