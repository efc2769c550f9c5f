// replidex conflicts: list, show, choose and release, on the conflict
// records of the local database and the conflict marks of both logs.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "Commands.h"
#include "Conflicts.h"
#include "HubConflicts.h"
#include "Json.h"
#include "RplTables.h"
#include <replidex/Platform/Variant.h>
#include "Settings.h"

namespace replidex::cli {

int RunConflicts(TCommandContext& ctx) {
  // --all takes the winning side after choose; elsewhere it is a flag (every
  // configuration of the store).
  std::vector<std::string> valueOptions = {"--config", "--name", "--table"};
  for (size_t i = 0; i + 1 < ctx.words.size(); ++i)
    if (ctx.words[i] == "--all" && (ctx.words[i + 1] == "local" || ctx.words[i + 1] == "remote"))
      valueOptions.push_back("--all");
  std::string action = TakeAction(ctx.words, valueOptions);
  if (action.empty()) action = "list";
  if (action != "list" && action != "choose" && action != "show" && action != "release")
    throw EUsage("unknown action 'conflicts " + action +
                 "' (list, show CODE, choose CODE local|remote, choose --all local|remote or release)");
  std::vector<TOptionDef> options = kConfigOptions;
  if (action == "list" || action == "show") {
    options.push_back({"--json", false});
    if (action == "list") {
      options.push_back({"--all-columns", false});
      options.push_back({"--all", false});
    }
  } else {
    options.push_back({"--all", true});
    options.push_back({"--table", true});
  }
  TArgs args(ctx.words, options, "conflicts " + action);
  auto parseCode = [](const std::string& c) {
    char* end = nullptr;
    long v = std::strtol(c.c_str(), &end, 10);
    if (c.empty() || *end != '\0' || v < 1 || v > 2147483647L)
      throw EUsage("CODE must be a conflict number, not '" + c + "'");
    return static_cast<int>(v);
  };
  int code = 0;
  TSide winner = TSide::Local;
  const bool all = action == "choose" && args.Has("--all");
  if (action == "choose" && all) {
    args.ExpectPositional(0, 0, "");
    winner = ParseSide(args.Get("--all"), "--all");
  } else if (action == "choose") {
    if (args.Has("--table")) throw EUsage("--table goes with --all");
    args.ExpectPositional(2, 2, "a conflict CODE and local or remote");
    code = parseCode(args.Positional()[0]);
    winner = ParseSide(args.Positional()[1], "the winner");
  } else if (action == "show") {
    args.ExpectPositional(1, 1, "a conflict CODE");
    code = parseCode(args.Positional()[0]);
  } else {
    args.ExpectPositional(0, 0, "");
  }
  if (action == "list" && args.Has("--all")) {
    if (args.Has("--name")) throw EUsage("--all lists every configuration: not both --all and --name");
    if (args.Has("--all-columns")) throw EUsage("--all-columns goes with the list of one configuration");
  }
  TSettings settings(args);
  settings.Open();
  if (action == "list" && args.Has("--all")) return ListAllConflicts(settings, *ctx.firebird, args.Has("--json"));
  if (action == "choose" && all) {
    const std::string table = UpperCase(Trim(args.Get("--table")));
    const int n = ChooseAll(settings, *ctx.firebird, winner, table);
    std::printf("%d conflict%s%s: the %s version wins; '%s' applies the choice%s.\n", n, n == 1 ? "" : "s",
                table.empty() ? "" : (" of " + Printable(table)).c_str(), winner == TSide::Local ? "local" : "remote",
                Printable(settings.Command("sync")).c_str(), n == 1 ? "" : "s");
    return kExitOk;
  }
  if (action == "choose") {
    ChooseConflict(settings, *ctx.firebird, code, winner);
    WarnOfOtherConflictsOnTheRow(settings, *ctx.firebird, code);
    return kExitOk;
  }
  if (action == "release") {
    ReleaseUnrecordedMarks(settings, *ctx.firebird);
    return kExitOk;
  }
  if (action == "show") {
    {
      TDbSession db;
      ctx.firebird->Ensure();
      db.Open(settings.Replication(TSide::Local));
      RequireSchema(db, "RPL$CONFLICTS", TSide::Local);
    }
    std::vector<TConflict> found = ReadConflicts(settings, *ctx.firebird, code);
    if (found.empty())
      throw ECliError("there is no conflict " + std::to_string(code) + " in the local database; '" +
                      settings.Command("conflicts") + "' lists the open ones with their codes");
    const TConflict& c = found[0];
    if (args.Has("--json")) {
      std::printf("{\"schema\":\"replidex-conflict\",\"version\":%d,%s\n", kConflictsJsonVersion,
                  ConflictJson(c).substr(1).c_str());
      return kExitOk;
    }
    std::string key = c.ref.empty() ? "key" : "reference " + c.ref;
    for (size_t i = 0; i < c.keys.size() && c.ref.empty(); ++i) key += (i ? ", " : " ") + c.keys[i];
    std::string who = c.chosen.empty()        ? "not chosen"
                      : c.chosen == "neither" ? c.chosenLogin + " (names neither login: ignored)"
                                              : c.chosen + " (" + c.chosenLogin + ")";
    if (!c.policy.empty()) who += ", settled by policy " + c.policy;
    std::printf("Conflict %d: %s %s; %s\n", c.code, Printable(c.table).c_str(), Printable(key).c_str(),
                Printable(who).c_str());
    PrintVersions(c, /*allColumns*/ true, "");
    return kExitOk;
  }
  if (args.Has("--json")) {
    {
      TDbSession db;
      ctx.firebird->Ensure();
      db.Open(settings.Replication(TSide::Local));
      RequireSchema(db, "RPL$CONFLICTS", TSide::Local);
    }
    std::string doc, waiting;
    for (const TConflict& c : ReadConflicts(settings, *ctx.firebird)) doc += (doc.empty() ? "" : ",") + ConflictJson(c);
    for (const TWaitingLine& w : WaitingOnOthers(settings, *ctx.firebird))
      waiting += (waiting.empty() ? "" : ",") + WaitingJson(w);
    std::printf("{\"schema\":\"replidex-conflicts\",\"version\":%d,\"conflicts\":[%s],\"waiting\":[%s]}\n",
                kConflictsJsonVersion, doc.c_str(), waiting.c_str());
    return kExitOk;
  }
  ListConflicts(settings, *ctx.firebird, "", args.Has("--all-columns"));
  ListUnrecordedMarks(settings, *ctx.firebird);
  PrintWaiting(WaitingOnOthers(settings, *ctx.firebird), "");
  return kExitOk;
}

void ListUnrecordedMarks(const TSettings& settings, TFirebirdEnvironment& firebird, const std::string& in) {
  firebird.Ensure();
  bool any = false;
  for (TSide side : {TSide::Local, TSide::Remote}) {
    TDbSession db;
    db.Open(settings.Replication(side));
    if (!RelationExists(db, "RPL$LOG") || !RelationExists(db, "RPL$CONFLICTS")) continue;
    TNvQuery* q = db.Query(
        std::string("select l.TABLE_NAME, l.PK1_VALUE, l.PK2_VALUE, l.PK3_VALUE, l.REF_VALUE, count(*) as N from "
                    "RPL$LOG l where ") +
        kUnrecordedMarks + " group by 1, 2, 3, 4, 5 order by 1, 2, 3, 4, 5");
    ExecOnSide(q, db);
    for (; !q->GetEof(); q->Next()) {
      if (!any)
        std::printf("%sLog rows marked in conflict without a conflict record (no run wrote these marks):\n",
                    in.c_str());
      any = true;
      std::string key;
      const std::string ref = Trim(q->GetField("REF_VALUE")->GetAsString());
      if (!ref.empty()) key = "reference " + ref;
      for (const char* k : {"PK1_VALUE", "PK2_VALUE", "PK3_VALUE"}) {
        const std::string v = Trim(q->GetField(k)->GetAsString());
        if (!v.empty()) key += (key.empty() ? "key " : ", ") + v;
      }
      if (key.empty()) key = "no key";
      const int n = q->GetField("N")->GetAsInteger();
      std::printf("%s  %-6s %s %s (%d row%s)\n", in.c_str(), SideName(side),
                  Pad(Printable(Trim(q->GetField("TABLE_NAME")->GetAsString())), 24).c_str(), Printable(key).c_str(), n,
                  n == 1 ? "" : "s");
    }
  }
  if (any)
    std::printf("%sRelease them with '%s': the next sync then carries them, or sets a "
                "change of both sides apart as a conflict with a record.\n",
                in.c_str(), Printable(settings.Command("conflicts release")).c_str());
}

void ReleaseUnrecordedMarks(const TSettings& settings, TFirebirdEnvironment& firebird) {
  firebird.Ensure();
  for (TSide side : {TSide::Local, TSide::Remote}) {
    TDbSession db;
    db.Open(settings.Replication(side));
    RequireSchema(db, "RPL$CONFLICTS", side);
    TNvQuery* q = db.Query(std::string("update RPL$LOG l set CONFLICT = 'N' where ") + kUnrecordedMarks);
    ExecOnSide(q, db);
    const int n = q->GetRowsAffected();
    db.Commit();
    std::printf("Released %d log row%s of the %s database marked in conflict without a record.\n", n, n == 1 ? "" : "s",
                SideName(side));
  }
}

void ChooseConflict(const TSettings& settings, TFirebirdEnvironment& firebird, int code, TSide winner) {
  firebird.Ensure();
  TDbSession db;
  db.Open(settings.Replication(TSide::Local));
  RequireSchema(db, "RPL$CONFLICTS", TSide::Local);
  std::string localUser = settings.Text("LocalUserName");
  std::string remoteUser = settings.Text("RemoteUserName");
  TNvQuery* q = db.Query("update RPL$CONFLICTS set CHOSEN_USER = :winner where CODE = :code");
  q->GetParam("winner")->SetAsString(winner == TSide::Local ? localUser : remoteUser);
  q->GetParam("code")->SetAsInteger(code);
  ExecOnSide(q, db);
  if (q->GetRowsAffected() < 1)
    throw ECliError("there is no conflict " + std::to_string(code) + " in the local database; '" +
                    settings.Command("conflicts") + "' lists the open ones with their codes");
  db.Commit();
  std::printf("Conflict %d: the %s version wins; '%s' applies the choice.\n", code,
              winner == TSide::Local ? "local" : "remote", Printable(settings.Command("sync")).c_str());
}

std::vector<TConflictInfo> ListConflicts(const TSettings& settings, TFirebirdEnvironment& firebird,
                                         const std::string& in, bool allColumns) {
  firebird.Ensure();
  TDbSession db;
  db.Open(settings.Replication(TSide::Local));
  RequireSchema(db, "RPL$CONFLICTS", TSide::Local);
  std::string localUser = settings.Text("LocalUserName");
  std::string remoteUser = settings.Text("RemoteUserName");
  // Both versions of each open conflict, and what settled the others.
  std::map<int, TConflict> details;
  for (TConflict& c : ReadConflicts(settings, firebird)) details[c.code] = std::move(c);
  TNvQuery* q = db.Query(
      "select CODE, TABLE_NAME, PK1_VALUE, PK2_VALUE, PK3_VALUE, REF_VALUE, CONFLICT_DATE, CHOSEN_USER "
      "from RPL$CONFLICTS order by CODE");
  ExecOnSide(q, db);
  std::vector<TConflictInfo> out;
  for (; !q->GetEof(); q->Next()) {
    if (out.empty())
      std::printf("%s%s %s %s %s\n", in.c_str(), Pad("CODE", 6).c_str(), Pad("TABLE", 24).c_str(),
                  Pad("ROW", 24).c_str(), "CHOSEN");
    TConflictInfo info;
    info.code = q->GetField("CODE")->GetAsInteger();
    info.table = Trim(q->GetField("TABLE_NAME")->GetAsString());
    std::string key;
    std::string ref = Trim(q->GetField("REF_VALUE")->GetAsString());
    if (!ref.empty()) key = "reference " + ref;
    for (const char* k : {"PK1_VALUE", "PK2_VALUE", "PK3_VALUE"}) {
      std::string v = Trim(q->GetField(k)->GetAsString());
      if (!v.empty()) info.keys.push_back(v);
      if (!v.empty()) key += (key.empty() ? "key " : ", ") + v;
    }
    std::string chosen = Trim(q->GetField("CHOSEN_USER")->GetAsString());
    std::string who = chosen.empty()         ? "not chosen"
                      : chosen == localUser  ? "local (" + chosen + ")"
                      : chosen == remoteUser ? "remote (" + chosen + ")"
                                             : chosen + " (names neither login: ignored)";
    auto detail = details.find(info.code);
    if (detail != details.end() && !detail->second.policy.empty())
      who += ", settled by policy " + detail->second.policy;
    std::printf("%s%s %s %s %s\n", in.c_str(), Pad(std::to_string(info.code), 6).c_str(),
                Pad(Printable(info.table), 24).c_str(), Pad(Printable(key), 24).c_str(), Printable(who).c_str());
    if (detail != details.end()) PrintVersions(detail->second, allColumns, in);
    out.push_back(info);
  }
  if (out.empty()) std::printf("%sNo open conflicts.\n", in.c_str());
  else
    std::printf("%sChoose a winner with '%s'.\n", in.c_str(),
                Printable(settings.Command("conflicts choose CODE local|remote")).c_str());
  return out;
}

}  // namespace replidex::cli
