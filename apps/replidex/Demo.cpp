// Interim demo: a short example on a fresh embedded database in a temporary
// folder (replaced by the replication demo).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Commands.h"
#include "NvProviders/NvProviders.h"
#include "firebird/FbProvider.h"

namespace replidex::cli {

namespace {
int RunInterimDemo() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "replidex-demo-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir(tmpl);
  int rc = 0;
  try {
    UsePrivateFirebirdRoot((dir / "root").string());
    std::string dbName = (dir / "demo.fdb").string();
    CreateFbDatabase(dbName);

    TComponent owner(nullptr);
    auto* provider = new TNvFbProvider(&owner);
    TNVDatabase* db = provider->NewDatabase(&owner);
    TNVTransaction* tr = provider->NewTransaction(&owner);
    db->SetDBName(dbName);
    db->SetConnected(true);
    tr->SetDatabase(db);
    db->SetTransaction(tr);
    tr->StartTransaction();

    TNvQuery* q = provider->NewQuery(&owner);
    q->SetDatabase(db);
    q->SetTransaction(tr);
    q->SetSQL("create table CUSTOMERS (ID integer not null primary key, NAME varchar(40), CITY varchar(40))");
    q->Exec();
    q->Close();
    tr->Commit();
    tr->StartTransaction();

    q->SetSQL("insert into %table_name (ID, NAME, CITY) values (:ID, :NAME, :CITY)");
    const struct {
      int id;
      const char* name;
      const char* city;
    } rows[] = {{1, "Ada Lovelace", "London"}, {2, "Grace Hopper", "New York"}, {3, "Edsger Dijkstra", "Nuenen"}};
    for (const auto& r : rows) {
      q->GetMacro("table_name")->SetValue("CUSTOMERS");
      q->GetParam("ID")->SetAsInteger(r.id);
      q->GetParam("NAME")->SetAsString(r.name);
      q->GetParam("CITY")->SetAsString(r.city);
      q->Exec();
      q->Close();
    }
    tr->Commit();
    tr->StartTransaction();

    q->SetSQL("select ID, NAME, CITY from %table_name order by ID");
    q->GetMacro("table_name")->SetValue("CUSTOMERS");
    q->Exec();
    std::printf("Rows of CUSTOMERS in %s:\n", dbName.c_str());
    while (!q->GetEof()) {
      std::printf("  %d  %-16s %s\n", q->GetField("ID")->GetAsInteger(), q->GetField("NAME")->GetAsString().c_str(),
                  q->GetField("CITY")->GetAsString().c_str());
      q->Next();
    }
    q->Close();
    tr->Commit();
    db->SetConnected(false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo failed: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}

}  // namespace

int RunDemo(TCommandContext&) { return RunInterimDemo(); }

}  // namespace replidex::cli
