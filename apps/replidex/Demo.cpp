// replidex demo: two embedded databases, a branch office ("local") and its
// head office ("remote"), prepared with TNvConfig, changed on both sides,
// replicated with TNvReplicator, a conflict settled, and a side-by-side check
// of every replicated table at the end.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "Commands.h"
#include <replidex/Platform/Variant.h>
#include "Prepare.h"
#include "Settings.h"
#include "Sync.h"
#include <replidex/firebird/FbProvider.h>

namespace replidex::cli {

namespace fs = std::filesystem;

namespace {

// The two logins of the replication. Each database logs its changes for the
// other site's login; the replicator opens each database under that login,
// so what it writes there is not logged back.
const char* const kBranch = "BRANCH";  // the local site: opens the remote database
const char* const kOffice = "OFFICE";  // the remote site: opens the local database

void Step(int n, const std::string& title) { std::printf("\n%d. %s\n", n, title.c_str()); }
void Say(const std::string& text) { std::printf("   %s\n", Printable(text).c_str()); }

// Opens a session on `db` as the application (SYSDBA, the owner); `what`
// names the database in errors.
void OpenAsOwner(TDbSession& s, const std::string& what, const std::string& db) {
  TConnectionTarget target;
  target.what = what;
  target.dbName = db;
  target.user = "SYSDBA";
  s.Open(target);
}

// Runs statements as the application (SYSDBA, the owner) and commits; each
// one is shown when `show` is set.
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

using TRows = std::map<std::string, std::string>;  // key text -> row text

// RPL$LOCAL is the replication's own mark (null in rows that existed before
// the column was added, 'N' in rows the replicator wrote): not compared.
bool IsMark(const std::string& column) { return UpperCase(Trim(column)) == "RPL$LOCAL"; }

// Every row of a table, keyed by its key columns, as text.
TRows ReadTable(TDbSession& s, const std::string& table, const std::vector<std::string>& key,
                std::vector<std::string>* columns) {
  std::string order;
  for (const auto& k : key) order += (order.empty() ? "" : ", ") + k;
  TNvQuery* q = s.Query("select * from " + table + " order by " + order);
  q->Exec();
  if (columns) {
    columns->clear();
    for (int i = 0; i < q->GetFieldCount(); ++i)
      if (!IsMark(q->GetFieldByIndex(i)->FieldName)) columns->push_back(q->GetFieldByIndex(i)->FieldName);
  }
  TRows rows;
  for (; !q->GetEof(); q->Next()) {
    std::string k, text;
    for (const auto& c : key) k += (k.empty() ? "" : ",") + c + "=" + q->GetField(c)->GetAsString();
    for (int i = 0; i < q->GetFieldCount(); ++i) {
      TNVField* f = q->GetFieldByIndex(i);
      if (IsMark(f->FieldName)) continue;
      std::string v = f->GetIsNull() ? "null" : Trim(f->GetAsString());
      text += (text.empty() ? "" : " | ") + v;
    }
    rows[k] = text;
  }
  q->Close();
  return rows;
}

struct TDemoTable {
  const char* name;
  std::vector<std::string> key;
};

// Compares every replicated table; prints the rows (or the differences) and
// returns the number of differing rows.
int CompareDatabases(TFirebirdEnvironment& fb, const std::string& local, const std::string& remote) {
  const TDemoTable tables[] = {{"CUSTOMERS", {"ID"}}, {"ORDERS", {"CUSTOMER_ID", "LINE_NO"}}, {"PRICES", {"ITEM"}}};
  fb.Ensure();
  TDbSession l, r;
  OpenAsOwner(l, "local database", local);
  OpenAsOwner(r, "remote database", remote);
  int differences = 0;
  for (const auto& t : tables) {
    std::vector<std::string> columns;
    TRows a = ReadTable(l, t.name, t.key, &columns);
    TRows b = ReadTable(r, t.name, t.key, nullptr);
    std::string header;
    for (const auto& c : columns) header += (header.empty() ? "" : " | ") + c;
    int diff = 0;
    std::vector<std::string> notes;
    for (const auto& [k, text] : a) {
      auto it = b.find(k);
      if (it == b.end()) notes.push_back("only in local:  " + text), ++diff;
      else if (it->second != text)
        notes.push_back("local:  " + text), notes.push_back(" remote: " + it->second), ++diff;
    }
    for (const auto& [k, text] : b)
      if (!a.count(k)) notes.push_back("only in remote: " + text), ++diff;
    if (diff == 0) {
      Say(std::string(t.name) + ": " + std::to_string(a.size()) + " rows, the same on both sides");
      Say("  " + header);
      for (const auto& [k, text] : a) Say("  " + text);
    } else {
      Say(std::string(t.name) + ": " + std::to_string(diff) + (diff == 1 ? " row differs" : " rows differ"));
      for (const auto& n : notes) Say("  " + n);
    }
    differences += diff;
  }
  return differences;
}

std::string MakeFolder(const TArgs& args) {
  if (args.Has("--dir")) {
    std::string dir = args.Get("--dir");
    if (Trim(dir).empty()) throw EUsage("--dir needs a folder");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw ECliError("cannot create the folder " + dir + ": " + ec.message());
    for (const char* f : {"local.fdb", "remote.fdb", "replidex.ini"})
      if (fs::exists(fs::path(dir) / f))
        throw ECliError("the folder " + dir + " already holds " + f + "; give an empty folder to --dir");
    return fs::absolute(dir).lexically_normal().string();
  }
  std::string tmpl = (fs::temp_directory_path() / "replidex-demo-XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    throw ECliError("cannot create a folder for the demo: " + std::string(std::strerror(errno)));
  return tmpl;
}

// The sample schema, the same in both databases.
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

// What the replication login of a side needs in that database.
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

void SetListRow(TPreparer& prep, bool table, const std::string& name, const std::map<std::string, std::string>& text,
                int priority) {
  TNvCustomStorage* list = table ? static_cast<TNvCustomStorage*>(prep.Tables()) : prep.Procedures();
  if (table) prep.RequireTable(name);
  else prep.RequireProcedure(name);
  list->Edit();
  for (const auto& [field, value] : text) list->FieldByName(field)->SetAsString(value);
  list->FieldByName("PRIORITY")->SetAsInteger(priority);
  list->Post();
}

}  // namespace

int RunDemo(TCommandContext& ctx) {
  TArgs args(ctx.words, {{"--dir", true}}, "demo");
  args.ExpectPositional(0, 0, "");
  const std::string dir = MakeFolder(args);
  const std::string local = dir + "/local.fdb";
  const std::string remote = dir + "/remote.fdb";
  const std::string ini = dir + "/replidex.ini";
  TFirebirdEnvironment& fb = *ctx.firebird;
  fb.Ensure();

  std::printf("Replidex demo: two-way replication between two Firebird databases.\n");
  std::printf("A branch office keeps its own database (local.fdb, the *local* side) and replicates\n"
              "with the head office (remote.fdb, the *remote* side). Both run on the embedded engine.\n");
  std::printf("Folder: %s\n", Printable(dir).c_str());

  Step(1, "Two databases with the same sample schema");
  TFbCreateOptions options;
  options.Dialect = 3;
  for (const auto& db : {local, remote}) {
    try {
      CreateFbDatabase(db, options);
    } catch (const std::exception& e) {
      throw ECliError("cannot create " + db + ": " + OneLine(e.what()));
    }
    AppSql(fb, db, SampleSchema(), false);
    AppSql(fb, db, SampleRows(), false);
  }
  Say("CUSTOMERS  master table; key ID from the generator GEN_CUSTOMERS (3 customers)");
  Say("ORDERS     detail rows of a customer, replicated by reference to CUSTOMER_ID");
  Say("PRICES     changed only through the stored procedure SET_PRICE, whose calls are replicated");
  Say("RPL$TABLES tells the replicator that ORDERS.CUSTOMER_ID follows CUSTOMERS.ID");

  Step(2, "The configuration (" + ini + ")");
  Say(std::string("The replicator opens local.fdb as ") + kOffice + " and remote.fdb as " + kBranch +
      "; SYSDBA prepares both.");
  {
    TCommandContext c;
    c.command = "demo";
    c.firebird = &fb;
    c.words = {"init", "--config",     ini,     "--name",        "demo",  "--local",     local, "--remote",
               remote, "--local-user", kBranch, "--remote-user", kOffice, "--frequency", "30"};
    std::printf("   ");
    std::fflush(stdout);
    RunConfig(c);
  }
  TArgs configArgs({"--config", ini}, kConfigOptions, "demo");
  TSettings settings(configArgs);
  settings.Open();

  Step(3, "Preparing both databases with TNvConfig (replidex script --apply, replidex users add)");
  for (TSide side : {TSide::Local, TSide::Remote}) {
    TPreparer prep(settings, settings.Admin(side));
    prep.Connect();
    if (side == TSide::Local) {
      // Settings of the lists, shared by both sides.
      SetListRow(prep, true, "CUSTOMERS", {{"PK1_GEN", TNvConfig::GetGenerator("GEN_CUSTOMERS", 1)}}, 1);
      SetListRow(prep, true, "ORDERS", {{"REF_FIELD", "CUSTOMER_ID"}}, 2);
      SetListRow(prep, false, "SET_PRICE", {}, 3);
    }
    prep.Triggers("CUSTOMERS", false);
    prep.Triggers("ORDERS", false);
    prep.Procedure("SET_PRICE", false);
    prep.Apply();
    std::string name = side == TSide::Local ? "local.fdb" : "remote.fdb";
    Say(name + ": " + std::to_string(prep.StatementCount()) + " statements applied (" +
        std::to_string(prep.Parts().size() - 3) +
        " schema objects, the triggers of CUSTOMERS and ORDERS, "
        "the wrapper RPL$SET_PRICE)");
  }
  Say("Key expression of CUSTOMERS: " + TNvConfig::GetGenerator("GEN_CUSTOMERS", 1) +
      " (a row keyed locally gets its key from the remote generator)");
  AppSql(fb, local, {"insert into RPL$USERS (LOGIN, LIBELLE) values ('" + std::string(kOffice) + "', 'head office')"},
         false);
  AppSql(fb, remote, {"insert into RPL$USERS (LOGIN, LIBELLE) values ('" + std::string(kBranch) + "', 'branch')"},
         false);
  AppSql(fb, local, Grants(kOffice, false), false);
  AppSql(fb, remote, Grants(kBranch, true), false);
  Say(std::string("RPL$USERS: local.fdb logs its changes for ") + kOffice + ", remote.fdb for " + kBranch + ".");
  Say(std::string("Grants: ALL on the tables, EXECUTE on RPL$SET_PRICE and SET_PRICE for ") + kOffice + " and " +
      kBranch + ", USAGE on GEN_CUSTOMERS for " + kBranch + ".");

  Step(4, "Changes on both sides (made by the application, here SYSDBA)");
  Say("At the branch (local.fdb):");
  AppSql(fb, local,
         {"insert into CUSTOMERS (ID, NAME, CITY, RPL$LOCAL) values (-1, 'Dana Scully', 'Annapolis', 'Y')",
          "insert into ORDERS (CUSTOMER_ID, LINE_NO, ITEM, QTY) values (-1, 1, 'WIDGET', 3)",
          "insert into ORDERS (CUSTOMER_ID, LINE_NO, ITEM, QTY) values (-1, 2, 'GEAR', 5)",
          "update CUSTOMERS set CITY = 'Arlington' where ID = 2",
          "delete from ORDERS where CUSTOMER_ID = 2 and LINE_NO = 2", "execute procedure RPL$SET_PRICE('WIDGET', 1250)",
          "update CUSTOMERS set CITY = 'Cambridge' where ID = 1"},
         true);
  Say("  (customer -1 has a provisional key, marked RPL$LOCAL = 'Y'; prices change through the wrapper)");
  Say("At the head office (remote.fdb):");
  AppSql(fb, remote,
         {"insert into CUSTOMERS (ID, NAME, CITY) values (gen_id(GEN_CUSTOMERS, 1), 'Fox Mulder', 'Chilmark')",
          "insert into ORDERS (CUSTOMER_ID, LINE_NO, ITEM, QTY) values (4, 1, 'SPROCKET', 7)",
          "delete from CUSTOMERS where ID = 3", "update CUSTOMERS set CITY = 'Paris' where ID = 1"},
         true);
  Say("  (customer 1 was changed on both sides: a conflict)");
  Say("What is waiting (replidex status):");
  PrintStatus(settings, fb, "     ");

  Step(5, "First replication (replidex sync)");
  Say("Each line: the direction, the table and key of the log line, what was done on the other side.");
  TSyncSession sync(settings, fb, TSyncOutput::Narrate);
  sync.Indent = "   ";
  TSyncResult first = sync.Run();
  sync.PrintSummary(first, "   ");
  if (!first.error.empty() || first.aborted) throw ECliError("the first replication failed: " + first.Headline());

  Step(6, "The conflict (replidex conflicts)");
  std::vector<TConflictInfo> conflicts = ListConflicts(settings, fb, "   ");
  for (const auto& c : conflicts) {
    if (c.table != "CUSTOMERS" || c.keys.empty()) continue;
    TDbSession l, r;
    OpenAsOwner(l, "local database", local);
    OpenAsOwner(r, "remote database", remote);
    std::vector<std::string> columns;
    TRows a = ReadTable(l, "CUSTOMERS", {"ID"}, &columns), b = ReadTable(r, "CUSTOMERS", {"ID"}, nullptr);
    std::string header;
    for (const auto& col : columns) header += (header.empty() ? "" : " | ") + col;
    Say("                " + header);
    Say("local version:  " + a["ID=" + c.keys[0]]);
    Say("remote version: " + b["ID=" + c.keys[0]]);
  }
  if (conflicts.empty()) throw ECliError("the demo expected one conflict and found none");
  Say("The head office's version wins (replidex conflicts choose " + std::to_string(conflicts[0].code) + " remote):");
  std::printf("   ");
  std::fflush(stdout);
  ChooseConflict(settings, fb, conflicts[0].code, TSide::Remote);

  Step(7, "Second replication: the choice is applied");
  Say("The log rows of ORDERS kept under the provisional key -1 are looked at once more: their rows");
  Say("followed the new key 5, so nothing is left under -1 (0 deleted, 0 inserted).");
  TSyncResult second = sync.Run();
  sync.PrintSummary(second, "   ");

  Step(8, "Side-by-side check of every replicated table");
  Say("(every column but RPL$LOCAL, the replication's own mark)");
  int differences = CompareDatabases(fb, local, remote);
  std::printf("\nTry the tool on these databases:  replidex --config %s status\n", ini.c_str());
  std::printf("(remove the folder when done: rm -r %s)\n\n", dir.c_str());
  if (differences == 0 && second.ExitCode() == kExitOk) {
    std::printf("in sync\n");
    return kExitOk;
  }
  if (differences == 0)
    std::printf("NOT in sync: the second replication did not carry every line (%s)\n", second.Headline().c_str());
  else std::printf("NOT in sync: %d row%s\n", differences, differences == 1 ? " differs" : "s differ");
  return kExitPartial;
}

}  // namespace replidex::cli
