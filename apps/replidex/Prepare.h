// Preparing one database for replication with TNvConfig: the missing
// replication schema, the change-capture triggers of tables and the wrappers
// of procedures, as a script that can be written out or applied.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FbEnv.h"
#include <replidex/NvConf/NvConf.h>
#include "Settings.h"

namespace replidex::cli {

// A run of consecutive script entries that belong together (one schema
// object, the triggers of one table, the wrapper of one procedure).
struct TScriptPart {
  std::string what;
  int first = 0;  // first statement
  int end = 0;    // one past the last statement
  // After Settle: how many of its statements the database already had, and
  // how many replace an object that exists with another text.
  int present = 0;
  int replaced = 0;
};

class TPreparer {
 public:
  // A configuration component on the database and login of `target`, with
  // the table and procedure lists of the current configuration of
  // `settings`. The component reads its connection from a configuration
  // storage, so a private one is written for it in a scratch folder.
  TPreparer(const TSettings& settings, const TConnectionTarget& target);
  // "replidex --config FILE --name NAME" as the command was given: hints
  // name commands with it.
  const std::string& Command() const { return target_.command; }
  ~TPreparer();
  TPreparer(const TPreparer&) = delete;
  TPreparer& operator=(const TPreparer&) = delete;

  // Connects, fills the lists from the catalogue and emits whatever part of
  // the replication schema is missing.
  void Connect();
  // The list row of a table or procedure (current afterwards); ECliError
  // when the catalogue of the database does not have it.
  void RequireTable(const std::string& name);
  void RequireProcedure(const std::string& name);
  // Names of the tables a whole-database script covers: every table of the
  // catalogue except views and the RPL$ tables.
  std::vector<std::string> AllTables();

  // Rows of a query on the connected database, every value as text (null
  // as empty, trailing blanks cut); :P1, :P2, ... take `params`.
  std::vector<std::vector<std::string>> CatalogueRows(const std::string& sql,
                                                      const std::vector<std::string>& params = {});

  void Triggers(const std::string& table, bool remove);
  // A part that writes RPL$QUOTE_STR again with the engine's own string
  // functions (CREATE OR ALTER: the triggers and wrappers that call it stay),
  // for a database prepared with the UDF form on a server that forbids UDFs.
  // Nothing when the database has no RPL$QUOTE_STR yet (the schema part
  // writes that form already).
  void QuoteBuiltIn();
  void Procedure(const std::string& procedure, bool remove);

  TNvConfig& Config() { return *config_; }
  TNvTables* Tables() const { return tables_; }
  TNvProcedures* Procedures() const { return procedures_; }
  const std::vector<TScriptPart>& Parts() const { return parts_; }
  // Tables of `names` without a primary key (their changes could not be
  // told apart in the log).
  std::vector<std::string> WithoutPrimaryKey(const std::vector<std::string>& names);
  // Compares every statement with the catalogue of the connected database:
  // a statement whose object (column, trigger, generator, procedure,
  // privilege) is already there with the same text is dropped; a trigger or
  // wrapper that exists with another text is replaced (CREATE OR ALTER); a
  // drop of an object that is not there is dropped. A part with no statement
  // left moves to Prepared(). Call it connected, after the last part.
  void Settle();
  // The parts that Settle found complete in the database.
  const std::vector<TScriptPart>& Prepared() const { return prepared_; }
  // Tables whose script adds the column RPL$LOCAL.
  std::vector<std::string> AddedLocalColumn() const;
  int StatementCount() const { return static_cast<int>(statements_.size()); }
  // The script as text: every statement followed by its terminator line.
  std::string Text() const;
  // The script as isql runs it: statements ended by ';', PSQL blocks between
  // SET TERM lines, each part committed, the run stopped at the first error.
  std::string IsqlText() const;
  void Disconnect();
  // Runs the parts in order, each in a transaction of its own that is
  // committed when all its statements succeeded. A failing statement rolls
  // its part back and raises ECliError naming it; the parts before it stay
  // committed.
  void Apply();

 private:
  void Label(const std::string& what) { label_ = what; }
  bool InCatalogue(const std::string& sql, const std::string& name);
  void ForgetSchemaRows();
  void PartReady();

  TPrivateTempDir dir_;
  TConnectionTarget target_;
  std::unique_ptr<TComponent> owner_;
  TNvConfigStorage* storage_ = nullptr;
  TNvTables* tables_ = nullptr;
  TNvProcedures* procedures_ = nullptr;
  TNvProvider* provider_ = nullptr;
  TNvConfig* config_ = nullptr;
  bool Present(const std::string& statement, std::string& replacement);
  std::string Source(const std::string& sql, const std::string& name);
  std::vector<std::string> statements_;  // the script's statements, without terminators
  std::vector<TScriptPart> parts_;
  std::vector<TScriptPart> prepared_;
  std::string label_;
  int part_start_ = 0;
};

}  // namespace replidex::cli
