// replidex demo: two embedded databases, a branch office ("local") and its
// head office ("remote"), prepared with TNvConfig, changed on both sides,
// replicated with TNvReplicator, a conflict settled, and a side-by-side check
// of every replicated table at the end. Each numbered step of the narration
// is a function below; the sample and the check are in DemoSample.cpp and
// DemoCompare.cpp.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "Commands.h"
#include "DemoCompare.h"
#include "DemoSample.h"
#include <replidex/Platform/Variant.h>
#include "Prepare.h"
#include "Settings.h"
#include "Sync.h"
#include <replidex/firebird/FbProvider.h>

namespace replidex::cli {

namespace fs = std::filesystem;

namespace {

using namespace demo;

void Step(int n, const std::string& title) { std::printf("\n%d. %s\n", n, title.c_str()); }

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

// Writes the settings of one table or procedure into the preparer's lists. The entry is required
// by name first, then the fields are set between Edit and Post, so the texts and PRIORITY are
// stored together. With an empty `text`, as for SET_PRICE, just PRIORITY is set.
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

// Where the demo's files are and the engine they run on.
struct TDemo {
  std::string dir, local, remote, ini;
  TFirebirdEnvironment& fb;
};

void CreateDatabases(TDemo& d) {
  Step(1, "Two databases with the same sample schema");
  TFbCreateOptions options;
  options.Dialect = 3;
  for (const auto& db : {d.local, d.remote}) {
    try {
      CreateFbDatabase(db, options);
    } catch (const std::exception& e) {
      throw ECliError("cannot create " + db + ": " + OneLine(e.what()));
    }
    AppSql(d.fb, db, SampleSchema(), false);
    AppSql(d.fb, db, SampleRows(), false);
  }
  Say("CUSTOMERS  master table; key ID from the generator GEN_CUSTOMERS (3 customers)");
  Say("ORDERS     detail rows of a customer, replicated by reference to CUSTOMER_ID");
  Say("PRICES     changed only through the stored procedure SET_PRICE, whose calls are replicated");
  Say("RPL$TABLES tells the replicator that ORDERS.CUSTOMER_ID follows CUSTOMERS.ID");
}

void WriteConfiguration(TDemo& d) {
  Step(2, "The configuration (" + d.ini + ")");
  Say(std::string("The replicator opens local.fdb as ") + kOffice + " and remote.fdb as " + kBranch +
      "; SYSDBA prepares both.");
  TCommandContext c;
  c.command = "demo";
  c.firebird = &d.fb;
  c.words = {"init",   "--config",     d.ini,   "--name",        "demo",  "--local",     d.local, "--remote",
             d.remote, "--local-user", kBranch, "--remote-user", kOffice, "--frequency", "30"};
  std::printf("   ");
  std::fflush(stdout);
  RunConfig(c);
}

void PrepareDatabases(TDemo& d, TSettings& settings) {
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
  AppSql(d.fb, d.local,
         {"insert into RPL$USERS (LOGIN, LIBELLE) values ('" + std::string(kOffice) + "', 'head office')"}, false);
  AppSql(d.fb, d.remote, {"insert into RPL$USERS (LOGIN, LIBELLE) values ('" + std::string(kBranch) + "', 'branch')"},
         false);
  AppSql(d.fb, d.local, Grants(kOffice, false), false);
  AppSql(d.fb, d.remote, Grants(kBranch, true), false);
  Say(std::string("RPL$USERS: local.fdb logs its changes for ") + kOffice + ", remote.fdb for " + kBranch + ".");
  Say(std::string("Grants: ALL on the tables, EXECUTE on RPL$SET_PRICE and SET_PRICE for ") + kOffice + " and " +
      kBranch + ", USAGE on GEN_CUSTOMERS for " + kBranch + ".");
}

void ChangeBothSides(TDemo& d, TSettings& settings) {
  Step(4, "Changes on both sides (made by the application, here SYSDBA)");
  Say("At the branch (local.fdb):");
  AppSql(d.fb, d.local,
         {"insert into CUSTOMERS (ID, NAME, CITY, RPL$LOCAL) values (-1, 'Dana Scully', 'Annapolis', 'Y')",
          "insert into ORDERS (CUSTOMER_ID, LINE_NO, ITEM, QTY) values (-1, 1, 'WIDGET', 3)",
          "insert into ORDERS (CUSTOMER_ID, LINE_NO, ITEM, QTY) values (-1, 2, 'GEAR', 5)",
          "update CUSTOMERS set CITY = 'Arlington' where ID = 2",
          "delete from ORDERS where CUSTOMER_ID = 2 and LINE_NO = 2", "execute procedure RPL$SET_PRICE('WIDGET', 1250)",
          "update CUSTOMERS set CITY = 'Cambridge' where ID = 1"},
         true);
  Say("  (customer -1 has a provisional key, marked RPL$LOCAL = 'Y'; prices change through the wrapper)");
  Say("At the head office (remote.fdb):");
  AppSql(d.fb, d.remote,
         {"insert into CUSTOMERS (ID, NAME, CITY) values (gen_id(GEN_CUSTOMERS, 1), 'Fox Mulder', 'Chilmark')",
          "insert into ORDERS (CUSTOMER_ID, LINE_NO, ITEM, QTY) values (4, 1, 'SPROCKET', 7)",
          "delete from CUSTOMERS where ID = 3", "update CUSTOMERS set CITY = 'Paris' where ID = 1"},
         true);
  Say("  (customer 1 was changed on both sides: a conflict)");
  Say("What is waiting (replidex status):");
  PrintStatus(settings, d.fb, "     ");
}

void FirstReplication(TSyncSession& sync) {
  Step(5, "First replication (replidex sync)");
  Say("Each line: the direction, the table and key of the log line, what was done on the other side.");
  TSyncResult first = sync.Run();
  sync.PrintSummary(first, "   ");
  if (!first.error.empty() || first.aborted) throw ECliError("the first replication failed: " + first.Headline());
}

// Shows both versions of the row in conflict and lets the head office win.
void SettleConflict(TDemo& d, TSettings& settings) {
  Step(6, "The conflict (replidex conflicts)");
  std::vector<TConflictInfo> conflicts = ListConflicts(settings, d.fb, "   ");
  for (const auto& c : conflicts) {
    if (c.table != "CUSTOMERS" || c.keys.empty()) continue;
    TDbSession l, r;
    OpenAsOwner(l, "local database", d.local);
    OpenAsOwner(r, "remote database", d.remote);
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
  ChooseConflict(settings, d.fb, conflicts[0].code, TSide::Remote);
}

TSyncResult SecondReplication(TSyncSession& sync) {
  Step(7, "Second replication: the choice is applied");
  Say("The log rows of ORDERS kept under the provisional key -1 are looked at once more: their rows");
  Say("followed the new key 5, so nothing is left under -1 (0 deleted, 0 inserted).");
  TSyncResult second = sync.Run();
  sync.PrintSummary(second, "   ");
  return second;
}

int FinalCheck(TDemo& d, const TSyncResult& second) {
  Step(8, "Side-by-side check of every replicated table");
  Say("(every column but RPL$LOCAL, the replication's own mark)");
  int differences = CompareDatabases(d.fb, d.local, d.remote);
  std::printf("\nTry the tool on these databases:  replidex --config %s status\n", d.ini.c_str());
  std::printf("(remove the folder when done: rm -r %s)\n\n", d.dir.c_str());
  if (differences == 0 && second.ExitCode() == kExitOk) {
    std::printf("in sync\n");
    return kExitOk;
  }
  if (differences == 0)
    std::printf("NOT in sync: the second replication did not carry every line (%s)\n", second.Headline().c_str());
  else std::printf("NOT in sync: %d row%s\n", differences, differences == 1 ? " differs" : "s differ");
  return kExitPartial;
}

}  // namespace

int RunDemo(TCommandContext& ctx) {
  TArgs args(ctx.words, WithConfigOptions({{"--dir", true}}), "demo");
  if (args.Has("--config") || args.Has("--name"))
    throw EUsage("the demo makes its own configuration (DIR/replidex.ini, named demo): no --config or --name for it");
  args.ExpectPositional(0, 0, "");
  const std::string dir = MakeFolder(args);
  TDemo d{dir, dir + "/local.fdb", dir + "/remote.fdb", dir + "/replidex.ini", *ctx.firebird};
  d.fb.Ensure();

  std::printf("Replidex demo: two-way replication between two Firebird databases.\n");
  std::printf("A branch office keeps its own database (local.fdb, the *local* side) and replicates\n"
              "with the head office (remote.fdb, the *remote* side). Both run on the embedded engine.\n");
  std::printf("Folder: %s\n", Printable(dir).c_str());

  CreateDatabases(d);
  WriteConfiguration(d);
  TArgs configArgs({"--config", d.ini}, kConfigOptions, "demo");
  TSettings settings(configArgs);
  settings.Open();
  PrepareDatabases(d, settings);
  ChangeBothSides(d, settings);
  TSyncSession sync(settings, d.fb, TSyncOutput::Narrate);
  sync.Indent = "   ";
  FirstReplication(sync);
  SettleConflict(d, settings);
  const TSyncResult second = SecondReplication(sync);
  return FinalCheck(d, second);
}

}  // namespace replidex::cli
