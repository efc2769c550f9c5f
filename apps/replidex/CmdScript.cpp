// replidex script: the statements that prepare one database for replication.
// The command reads its options, keeps the settings they give in the table
// and procedure lists, refuses what cannot be replicated, builds the script
// and then writes it, shows it or applies it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "Commands.h"
#include "Platform/Files.h"
#include <replidex/Platform/SqlLex.h>
#include <replidex/Platform/Variant.h>
#include "Prepare.h"
#include "ScriptChecks.h"
#include "Sync.h"

namespace replidex::cli {

namespace {

// Turns a comma list into trimmed, upper-case names, dropping repeats but keeping the order of
// first mention: "b, A,b" gives B, A. The loop also runs when start equals the size, so an empty
// text or a trailing comma yields an empty name and is refused: in "T1," the second pass starts at
// 3, the length of the text.
std::vector<std::string> SplitNames(const std::string& text, const std::string& option) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string name = UpperCase(Trim(text.substr(start, comma - start)));
    if (name.empty()) throw EUsage(option + " has an empty name");
    if (seen.insert(name).second) out.push_back(name);
    start = comma + 1;
  }
  return out;
}

// What the options ask for, checked before anything is read or written.
struct TScriptRequest {
  TSide side = TSide::Local;
  std::vector<std::string> tables, procedures;
  bool allTables = false;
  bool remove = false;
  int priority = -1;  // -1: not given
  std::string refField, keyGenerator;
  bool setPolicy = false;
  TNvConflictPolicy policy = cpManual;
  std::string outFile;
};

TScriptRequest ReadRequest(const TArgs& args) {
  TScriptRequest r;
  r.side = args.Has("--side") ? ParseSide(args.Get("--side"), "--side") : TSide::Local;
  if (args.Has("--tables") && args.Has("--all-tables")) throw EUsage("give --tables or --all-tables, not both");
  r.allTables = args.Has("--all-tables");
  if (args.Has("--tables")) r.tables = SplitNames(args.Get("--tables"), "--tables");
  if (args.Has("--procedures")) r.procedures = SplitNames(args.Get("--procedures"), "--procedures");
  r.remove = args.Has("--remove");
  if (r.remove && args.Has("--quote-builtin")) throw EUsage("give --quote-builtin or --remove, not both");
  if (r.remove && r.tables.empty() && r.procedures.empty() && !r.allTables)
    throw EUsage("--remove needs --tables, --all-tables or --procedures");
  r.priority = args.GetInt("--priority", -1);
  if (args.Has("--priority") && r.priority < 0) throw EUsage("--priority must be 0 or more");
  r.refField = UpperCase(Trim(args.Get("--ref-field")));
  r.keyGenerator = UpperCase(Trim(args.Get("--key-generator")));
  if ((args.Has("--ref-field") || args.Has("--key-generator")) && r.tables.empty())
    throw EUsage("--ref-field and --key-generator need --tables");
  r.setPolicy = args.Has("--conflict-policy");
  if (r.setPolicy && r.tables.empty()) throw EUsage("--conflict-policy needs --tables");
  if (r.setPolicy &&
      (Trim(args.Get("--conflict-policy")).empty() || !ParseConflictPolicy(args.Get("--conflict-policy"), r.policy)))
    throw EUsage("--conflict-policy must be manual, local, remote or newer");
  if (args.Has("--ref-field") && r.refField.empty()) throw EUsage("--ref-field needs a column name");
  if (args.Has("--key-generator") && r.keyGenerator.empty()) throw EUsage("--key-generator needs a generator name");
  for (const std::string* name : {&r.refField, &r.keyGenerator})
    if (!name->empty() && !IsPlainIdentifier(*name))
      throw EUsage("'" + *name + "' is not a plain column or generator name");
  r.outFile = args.Get("-o");
  if (args.Has("-o") && r.outFile.empty()) throw EUsage("-o needs a file name");
  return r;
}

// The administrator of the side, or the login given with --login (its
// password read from standard input).
TConnectionTarget Connection(const TSettings& settings, const TArgs& args, TSide side) {
  TConnectionTarget target = settings.Admin(side);
  if (args.Has("--login")) {
    target.user = NormalizeLogin(args.Get("--login"), "--login");
    target.password = ReadSecretLine("Password of " + target.user + " on the " + target.what + ": ");
    target.passwordWhich.clear();
  }
  return target;
}

// Settings given here are kept in the table and procedure lists.
void KeepListSettings(TPreparer& prep, const TScriptRequest& r) {
  if (r.priority >= 0 || !r.refField.empty() || !r.keyGenerator.empty() || r.setPolicy) {
    for (const auto& t : r.tables) {
      prep.RequireTable(t);
      prep.Tables()->Edit();
      if (r.priority >= 0) prep.Tables()->FieldByName("PRIORITY")->SetAsInteger(r.priority);
      if (!r.refField.empty()) prep.Tables()->FieldByName("REF_FIELD")->SetAsString(r.refField);
      if (!r.keyGenerator.empty())
        prep.Tables()->FieldByName("PK1_GEN")->SetAsString(TNvConfig::GetGenerator(r.keyGenerator, 1));
      if (r.setPolicy) prep.Tables()->FieldByName("CONFLICT_POLICY")->SetAsString(ConflictPolicyName(r.policy));
      prep.Tables()->Post();
    }
  }
  if (r.priority >= 0) {
    for (const auto& p : r.procedures) {
      prep.RequireProcedure(p);
      prep.Procedures()->Edit();
      prep.Procedures()->FieldByName("PRIORITY")->SetAsInteger(r.priority);
      prep.Procedures()->Post();
    }
  }
}

// A list row read back from its file has PRIORITY 0 when none was stored: a
// row fresh from the catalogue gets the same, so both sides write the same
// priority into their triggers and wrappers.
void StoreMissingPriorities(TPreparer& prep, const TScriptRequest& r) {
  for (const auto& t : r.tables) {
    prep.RequireTable(t);
    TField* f = prep.Tables()->FieldByName("PRIORITY");
    if (f->IsNull()) {
      prep.Tables()->Edit();
      f->SetAsInteger(0);
      prep.Tables()->Post();
    }
  }
  for (const auto& p : r.procedures) {
    prep.RequireProcedure(p);
    TField* f = prep.Procedures()->FieldByName("PRIORITY");
    if (f->IsNull()) {
      prep.Procedures()->Edit();
      f->SetAsInteger(0);
      prep.Procedures()->Post();
    }
  }
}

// A change of a table without a primary key cannot be told from another in
// the log: such a table is refused before anything is written.
void RefuseKeylessTables(TPreparer& prep, const TScriptRequest& r, const TConnectionTarget& target) {
  const std::vector<std::string> keyless = prep.WithoutPrimaryKey(r.tables);
  if (keyless.empty()) return;
  std::string names;
  for (const auto& t : keyless) names += (names.empty() ? "" : ", ") + t;
  throw ECliError(std::string(keyless.size() == 1 ? "the table " : "the tables ") + names +
                  (keyless.size() == 1 ? " has" : " have") + " no primary key in the " + target.what + " " +
                  target.dbName + ", so " + (keyless.size() == 1 ? "its" : "their") +
                  " changes cannot be replicated; add one (ALTER TABLE ... ADD PRIMARY "
                  "KEY (...)) or leave " +
                  (keyless.size() == 1 ? "it" : "them") + " out (--tables); nothing was written");
}

// What the database already has, in part or whole, and what replaces it.
void PrintSettled(TPreparer& prep, bool remove, FILE* notes) {
  for (const auto& part : prep.Prepared())
    std::fprintf(notes, "%s: %s\n", remove ? "Already removed" : "Already prepared", Printable(part.what).c_str());
  for (const auto& part : prep.Parts()) {
    if (part.replaced > 0)
      std::fprintf(notes,
                   "Replacing %s: the database has %d of %s with another text (an older priority, key or "
                   "procedure).\n",
                   Printable(part.what).c_str(), part.replaced, part.replaced == 1 ? "it" : "them");
    else if (part.present > 0)
      std::fprintf(notes, "Completing %s: %d of its statements %s already done.\n", Printable(part.what).c_str(),
                   part.present, part.present == 1 ? "was" : "were");
  }
}

void NoteAddedLocalColumn(TPreparer& prep) {
  const std::vector<std::string> added = prep.AddedLocalColumn();
  if (added.empty()) return;
  std::string names;
  for (const auto& t : added) names += (names.empty() ? "" : ", ") + t;
  NoteLine("note: this adds the column RPL$LOCAL to " + Printable(names) +
           "; an INSERT without a column list (INSERT INTO T VALUES (...)) then fails on " +
           (added.size() == 1 ? "it" : "them") + ", so name the columns in such statements");
}

void WriteScriptFile(const std::string& outFile, const std::string& text) {
  try {
    std::error_code ec;
    if (std::filesystem::exists(outFile, ec) && !std::filesystem::is_regular_file(outFile, ec)) {
      // A device or a pipe (-o /dev/stdout): written to, never replaced.
      std::ofstream out(outFile, std::ios::binary);
      out << text;
      if (!out) throw ECliError("cannot write " + outFile);
    } else {
      WriteFileAtomic(outFile, text, 0644);
    }
  } catch (const std::exception& e) {
    throw ECliError("cannot write " + outFile + ": " + OneLine(e.what()));
  }
}

void ShowScript(const std::string& text) {
  if (StdoutIsTerminal()) {
    // On a terminal, names from the catalogue are shown escaped like any
    // other text of the databases; a pipe or a file gets the script as is.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::printf("%s\n", Printable(line).c_str());
      start = end + 1;
    }
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

// Each line escaped on its own: names from the catalogue cannot start a
// line, the guard's lines stay lines.
void PrintWarnings(const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) {
    size_t start = 0;
    const char* prefix = "replidex: warning: ";
    while (start <= w.size()) {
      size_t end = w.find('\n', start);
      if (end == std::string::npos) end = w.size();
      std::fprintf(stderr, "%s%s\n", prefix, Printable(w.substr(start, end - start)).c_str());
      prefix = "";
      start = end + 1;
    }
  }
}

}  // namespace

int RunScript(TCommandContext& ctx) {
  TArgs args(ctx.words,
             WithConfigOptions({{"--side", true},
                                {"--tables", true},
                                {"--all-tables", false},
                                {"--procedures", true},
                                {"--priority", true},
                                {"--ref-field", true},
                                {"--key-generator", true},
                                {"--conflict-policy", true},
                                {"--remove", false},
                                {"--apply", false},
                                {"--isql", false},
                                {"--quote-builtin", false},
                                {"-o", true},
                                {"--login", true}}),
             "script");
  args.ExpectPositional(0, 0, "");
  TScriptRequest r = ReadRequest(args);
  const bool apply = args.Has("--apply");

  TSettings settings(args);
  settings.Open(/*create*/ false, /*withLists*/ false);
  const TConnectionTarget target = Connection(settings, args, r.side);
  ctx.firebird->Ensure();
  TPreparer prep(settings, target);
  prep.Connect();
  if (r.allTables) r.tables = prep.AllTables();
  // A list that names an unknown policy is refused before anything is written.
  ConflictPolicies(prep.Tables());
  // Every name is checked before anything is written.
  for (const auto& t : r.tables) prep.RequireTable(t);
  for (const auto& p : r.procedures) prep.RequireProcedure(p);
  KeepListSettings(prep, r);
  if (!r.remove) {
    StoreMissingPriorities(prep, r);
    RefuseKeylessTables(prep, r, target);
  }
  // What will go wrong with the schema as it is, said before anything is
  // written; a procedure that a wrapper cannot replay is refused.
  std::vector<std::string> warnings;
  if (!r.remove) {
    for (const auto& p : r.procedures)
      for (auto& w : ProcedureWarnings(prep, p, r.tables)) warnings.push_back(std::move(w));
    for (auto& w : TriggerWarnings(prep, r.tables)) warnings.push_back(std::move(w));
  }
  if (args.Has("--quote-builtin")) prep.QuoteBuiltIn();
  for (const auto& t : r.tables) prep.Triggers(t, r.remove);
  for (const auto& p : r.procedures) prep.Procedure(p, r.remove);
  // What the database already has is left out: a second run completes a
  // database prepared in part and changes nothing in one prepared whole.
  prep.Settle();
  PrintSettled(prep, r.remove, apply ? stdout : stderr);
  if (!r.remove) NoteAddedLocalColumn(prep);

  PrintWarnings(warnings);

  const std::string text = args.Has("--isql") ? prep.IsqlText() : prep.Text();
  if (!r.outFile.empty()) WriteScriptFile(r.outFile, text);
  else if (!apply) ShowScript(text);
  if (apply && prep.Parts().empty()) {
    std::printf("Nothing to apply: the %s database %s already has all of it.\n", SideName(r.side),
                Printable(target.dbName).c_str());
  } else if (apply) {
    prep.Apply();
    std::printf("Applied %d statement%s in %zu part%s to the %s database %s as %s.\n", prep.StatementCount(),
                prep.StatementCount() == 1 ? "" : "s", prep.Parts().size(), prep.Parts().size() == 1 ? "" : "s",
                SideName(r.side), Printable(target.dbName).c_str(), Printable(target.user).c_str());
  } else if (prep.Parts().empty() && !prep.Prepared().empty()) {
    NoteLine("nothing to write: the database already has all of it");
  } else if (prep.Parts().empty()) {
    NoteLine("nothing to write: the replication schema is complete and no table or procedure was named");
  }
  return kExitOk;
}

}  // namespace replidex::cli
