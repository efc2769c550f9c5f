// Embedding the Replidex components: prepare the local database of a
// configuration (written by `replidex config init`) and run one replication.
//
//   embed INI_FILE CONFIG_NAME [TABLE]
//
// TABLE, when given, gets its change-capture triggers first.
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>

#include <replidex/NvConf/NvConf.h>
#include <replidex/NvReplicator/NvReplicator.h>
#include <replidex/Nvat/Nvat.h>
#include <replidex/firebird/FbProvider.h>
#include <replidex/firebird/ScriptRunner.h>

using namespace replidex;

int Run(const std::string& iniFile, const std::string& configName, const std::string& table) {
  TComponent owner(nullptr);  // frees everything below, last first
  auto* provider = new TNvFbProvider(&owner);

  auto* storage = new TNvConfigStorage(&owner);
  storage->SetUseRegistry(false);
  storage->SetPath(iniFile);
  storage->Loaded();
  auto* tables = new TNvTables(&owner);
  tables->Loaded();
  tables->SetConfigStorage(storage);
  auto* procedures = new TNvProcedures(&owner);
  procedures->Loaded();
  procedures->SetConfigStorage(storage);

  auto* config = new TNvConfig(&owner);  // connects to the local database as administrator
  config->SetDBProvider(provider);
  config->SetConfigStorage(storage);
  config->SetTables(tables);
  config->SetProcedures(procedures);
  config->OnCreateMetadata = [](TObject*, bool& ok) { ok = true; };  // create a missing schema

  auto* repl = new TNvReplicator(&owner);
  repl->SetDBProvider(provider);
  repl->SetConfigStorage(storage);
  int replicated = 0;
  bool failed = false;
  repl->OnRowReplicated = [&](TObject*) {
    ++replicated;
    std::cout << "replicated " << repl->Log()->FBN("TABLE_NAME") << "\n";
  };
  repl->OnReplicationError = [](TObject*, const Exception& e, bool& go) {
    std::cerr << "line failed: " << e.what() << "\n";
    go = true;  // carry on with the next line
  };
  repl->OnException = [&](TObject*, const Exception& e) {
    std::cerr << "run failed: " << e.what() << "\n";
    failed = true;
  };

  try {
    storage->Open();                     // loads the configurations; the first one is current
    storage->SetConfigName(configName);  // every bound component loads its settings

    config->Connect();  // fills the lists, emits the missing schema
    if (!table.empty()) config->GenerateTriggers(table);
    config->Disconnect();
    TFbScriptTarget target;  // run the statements as the administrator
    target.DBName = storage->FieldByName("LocalDBName")->AsString();
    target.SQLDialect = storage->FieldByName("LocalSQLDialect")->AsInteger();
    RunScript(config->Script(), config->Terminator, target);
    // The remote database is prepared the same way, from a configuration whose local
    // database is the remote one (which is what `replidex script --side remote` does).

    repl->SetKeepConnection(false);  // commit both sides and close them after each run
    repl->Replicate();               // one run; its outcome arrives through the events
  } catch (const Exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    return 1;
  }
  std::cout << (failed ? "run failed" : "run finished") << ", lines replicated: " << replicated << "\n";
  return failed ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: embed INI_FILE CONFIG_NAME [TABLE]\n";
    return 2;
  }
  std::cout << "Replidex " << Version() << "\n";
  // The embedded engine runs on a private root that allows the ib_udf
  // functions, prepared before anything touches the Firebird client.
  std::string root = (std::filesystem::temp_directory_path() / "embed-XXXXXX").string();
  if (!::mkdtemp(root.data())) {
    std::cerr << "cannot create a folder for the engine's root\n";
    return 1;
  }
  UsePrivateFirebirdRoot(root);
  int status = Run(argv[1], argv[2], argc == 4 ? argv[3] : "");
  std::filesystem::remove_all(root);
  return status;
}
