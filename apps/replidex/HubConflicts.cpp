// Conflicts across the configurations of a store: lines held back by a
// conflict of another configuration, and conflicts --all.
#include "HubConflicts.h"

#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

#include "Commands.h"
#include "Conflicts.h"
#include "Json.h"
#include "RplTables.h"
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace {

// The record c and the log row l are of the same table and key (or
// reference value).
const char* const kSameKey =
    "c.TABLE_NAME = l.TABLE_NAME and ((coalesce(c.REF_VALUE, '') <> '' and c.REF_VALUE = l.REF_VALUE) or "
    "(coalesce(c.REF_VALUE, '') = '' and coalesce(c.PK1_VALUE, '') = coalesce(l.PK1_VALUE, '') and "
    "coalesce(c.PK2_VALUE, '') = coalesce(l.PK2_VALUE, '') and coalesce(c.PK3_VALUE, '') = "
    "coalesce(l.PK3_VALUE, '')))";
// The record c is open: one a conflict policy settled is the audit trail.
const char* const kOpen = "(c.RPL$LOCAL is null or c.RPL$LOCAL not in ('L', 'R', 'T', 'E'))";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string KeyText(const std::vector<std::string>& keys, const std::string& ref) {
  if (!ref.empty()) return "reference " + ref;
  std::string key;
  for (const auto& k : keys) key += (key.empty() ? "key " : ", ") + k;
  return key.empty() ? "no key" : key;
}

// The configuration whose conflicts carry these logins, preferring one that
// uses the database `dbName`.
const TStoreConfig* Owner(const std::vector<TStoreConfig>& store, const std::string& dbName, const std::string& user1,
                          const std::string& user2) {
  const TStoreConfig* byLogins = nullptr;
  for (const auto& c : store) {
    if (c.remoteUser != user1 || c.localUser != user2) continue;
    if (c.localDb == dbName || c.remoteDb == dbName) return &c;
    if (!byLogins) byLogins = &c;
  }
  return byLogins;
}

std::string CommandFor(const TSettings& settings, const std::string& name, const std::string& rest) {
  std::string out = "replidex";
  if (settings.UsesFile()) out += " --config " + ShellWord(settings.File());
  return out + " --name " + ShellWord(name) + " " + rest;
}

std::string Chosen(const TConflict& c) {
  std::string who = c.chosen.empty()        ? "not chosen"
                    : c.chosen == "neither" ? c.chosenLogin + " (names neither login: ignored)"
                                            : c.chosen + " (" + c.chosenLogin + ")";
  return who;
}

}  // namespace

std::vector<TStoreConfig> StoreConfigs(const TSettings& settings) {
  std::vector<std::string> words;
  if (settings.UsesFile()) words = {"--config", settings.File()};
  TSettings store(TArgs(words, kConfigOptions, "conflicts"));
  store.Open();
  std::vector<TStoreConfig> out;
  TNvConfigStorage* s = store.Storage();
  for (s->First(); !s->Eof(); s->Next()) {
    TStoreConfig c;
    c.name = s->FieldByName("ConfigName")->AsString();
    c.localDb = Trim(s->FieldByName("LocalDBName")->AsString());
    c.remoteDb = Trim(s->FieldByName("RemoteDBName")->AsString());
    c.localUser = UpperCase(Trim(s->FieldByName("LocalUserName")->AsString()));
    c.remoteUser = UpperCase(Trim(s->FieldByName("RemoteUserName")->AsString()));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<TWaitingLine> WaitingOnOthers(const TSettings& settings, TFirebirdEnvironment& firebird) {
  firebird.Ensure();
  // This configuration's own records carry its two logins; where it holds one
  // for the key itself, its own conflicts list shows it.
  const std::string user1 = UpperCase(Trim(settings.Text("RemoteUserName")));
  const std::string user2 = UpperCase(Trim(settings.Text("LocalUserName")));
  const std::string sql =
      std::string("select l.TABLE_NAME, l.PK1_VALUE, l.PK2_VALUE, l.PK3_VALUE, l.REF_VALUE, c.CODE, c.USER1, c.USER2, "
                  "count(*) as N from RPL$LOG l join RPL$CONFLICTS c on ") +
      kSameKey + " where l.LOGIN = :login and l.CONFLICT = 'Y' and " + kOpen +
      " and not (trim(c.USER1) = :user1 and trim(c.USER2) = :user2) and not exists (select 1 from RPL$CONFLICTS m "
      "where " +
      Replace(kSameKey, "c.", "m.") +
      " and trim(m.USER1) = :own1 and trim(m.USER2) = :own2) group by 1, 2, 3, 4, 5, 6, 7, 8 order by 1, 2, 3, 4, 5, 6";
  std::vector<TWaitingLine> out;
  std::vector<TStoreConfig> store;
  bool storeRead = false;
  for (TSide side : {TSide::Local, TSide::Remote}) {
    TDbSession db;
    const TConnectionTarget target = settings.Replication(side);
    try {
      db.Open(target);
    } catch (const ECliError&) {
      continue;  // status and sync say why a side cannot be opened
    }
    if (!RelationExists(db, "RPL$LOG") || !RelationExists(db, "RPL$CONFLICTS")) continue;
    TNvQuery* q = db.Query(sql);
    q->GetParam("login")->SetAsString(db.Target().user);
    q->GetParam("user1")->SetAsString(user1);
    q->GetParam("user2")->SetAsString(user2);
    q->GetParam("own1")->SetAsString(user1);
    q->GetParam("own2")->SetAsString(user2);
    ExecOnSide(q, db);
    for (; !q->GetEof(); q->Next()) {
      TWaitingLine w;
      w.side = side;
      w.table = Trim(q->GetField("TABLE_NAME")->GetAsString());
      w.ref = Trim(q->GetField("REF_VALUE")->GetAsString());
      for (const char* k : {"PK1_VALUE", "PK2_VALUE", "PK3_VALUE"}) {
        const std::string v = Trim(q->GetField(k)->GetAsString());
        if (!v.empty()) w.keys.push_back(v);
      }
      w.rows = q->GetField("N")->GetAsInteger();
      w.code = q->GetField("CODE")->GetAsInteger();
      w.user1 = Trim(q->GetField("USER1")->GetAsString());
      w.user2 = Trim(q->GetField("USER2")->GetAsString());
      if (!storeRead) store = StoreConfigs(settings), storeRead = true;
      const TStoreConfig* owner = Owner(store, target.dbName, UpperCase(w.user1), UpperCase(w.user2));
      if (owner) {
        w.configuration = owner->name;
        w.command = CommandFor(settings, owner->name, "conflicts choose " + std::to_string(w.code) + " local|remote");
      } else {
        // The configuration is elsewhere (another store, another machine):
        // its choice is written into the record of its local database.
        w.command = "the configuration with the logins " + w.user1 + " and " + w.user2 +
                    " chooses it (conflicts choose " + std::to_string(w.code) + " local|remote)";
      }
      out.push_back(std::move(w));
    }
  }
  return out;
}

void PrintWaiting(const std::vector<TWaitingLine>& waiting, const std::string& in) {
  if (waiting.empty()) return;
  std::printf("%sLines held back by conflicts of other configurations (carried once those are resolved):\n",
              in.c_str());
  for (const auto& w : waiting) {
    const std::string of = w.configuration.empty() ? "of the logins " + w.user1 + " and " + w.user2 +
                                                         ", which no configuration of this store has"
                                                   : "of configuration '" + w.configuration + "'";
    const std::string how = w.configuration.empty() ? w.command : "resolve it with '" + w.command + "'";
    std::printf("%s  %-6s %s %s (%d row%s): conflict %d %s; %s\n", in.c_str(), SideName(w.side),
                Pad(Printable(w.table), 24).c_str(), Printable(KeyText(w.keys, w.ref)).c_str(), w.rows,
                w.rows == 1 ? "" : "s", w.code, Printable(of).c_str(), Printable(how).c_str());
  }
}

std::string WaitingJson(const TWaitingLine& w) {
  std::string j = "{\"side\":" + JsonBytes(SideName(w.side)) + ",\"table\":" + JsonBytes(w.table) + ",\"key\":[";
  for (size_t i = 0; i < w.keys.size(); ++i) j += (i ? "," : "") + JsonBytes(w.keys[i]);
  j += "],\"reference\":" + (w.ref.empty() ? std::string("null") : JsonBytes(w.ref));
  j += ",\"rows\":" + std::to_string(w.rows) + ",\"code\":" + std::to_string(w.code);
  j += ",\"logins\":[" + JsonBytes(w.user1) + "," + JsonBytes(w.user2) + "]";
  j += ",\"configuration\":" + (w.configuration.empty() ? std::string("null") : JsonBytes(w.configuration));
  j += ",\"command\":" + (w.configuration.empty() ? std::string("null") : JsonBytes(w.command));
  return j + "}";
}

void WarnOfOtherConflictsOnTheRow(const TSettings& settings, TFirebirdEnvironment& firebird, int code) {
  firebird.Ensure();
  const std::string user1 = UpperCase(Trim(settings.Text("RemoteUserName")));
  const std::string user2 = UpperCase(Trim(settings.Text("LocalUserName")));
  std::string table, ref, keys[3];
  {
    TDbSession local;
    local.Open(settings.Replication(TSide::Local));
    TNvQuery* q = local.Query(
        "select TABLE_NAME, PK1_VALUE, PK2_VALUE, PK3_VALUE, REF_VALUE from RPL$CONFLICTS where CODE = :code");
    q->GetParam("code")->SetAsInteger(code);
    ExecOnSide(q, local);
    if (q->GetEof()) return;
    table = q->GetField("TABLE_NAME")->GetAsString();
    ref = Trim(q->GetField("REF_VALUE")->GetAsString());
    keys[0] = q->GetField("PK1_VALUE")->GetAsString();
    keys[1] = q->GetField("PK2_VALUE")->GetAsString();
    keys[2] = q->GetField("PK3_VALUE")->GetAsString();
  }
  TDbSession remote;
  const TConnectionTarget target = settings.Replication(TSide::Remote);
  try {
    remote.Open(target);
  } catch (const ECliError&) {
    return;  // the choice is made; sync says why the remote side cannot be opened
  }
  if (!RelationExists(remote, "RPL$CONFLICTS")) return;
  std::string sql = std::string("select c.CODE, c.USER1, c.USER2, c.CHOSEN_USER from RPL$CONFLICTS c where "
                                "c.TABLE_NAME = :table and ") +
                    kOpen + " and not (trim(c.USER1) = :user1 and trim(c.USER2) = :user2) and ";
  sql += ref.empty() ? "coalesce(c.REF_VALUE, '') = '' and coalesce(c.PK1_VALUE, '') = :k1 and coalesce(c.PK2_VALUE, "
                       "'') = :k2 and coalesce(c.PK3_VALUE, '') = :k3"
                     : "c.REF_VALUE = :ref";
  TNvQuery* q = remote.Query(sql + " order by c.CODE");
  q->GetParam("table")->SetAsString(table);
  q->GetParam("user1")->SetAsString(user1);
  q->GetParam("user2")->SetAsString(user2);
  if (ref.empty()) {
    for (int i = 0; i < 3; ++i) q->GetParam("k" + std::to_string(i + 1))->SetAsString(keys[i]);
  } else {
    q->GetParam("ref")->SetAsString(ref);
  }
  ExecOnSide(q, remote);
  std::vector<TStoreConfig> store;
  for (bool first = true; !q->GetEof(); q->Next()) {
    if (first) store = StoreConfigs(settings), first = false;
    const int other = q->GetField("CODE")->GetAsInteger();
    const std::string u1 = Trim(q->GetField("USER1")->GetAsString()), u2 = Trim(q->GetField("USER2")->GetAsString());
    const std::string chosen = Trim(q->GetField("CHOSEN_USER")->GetAsString());
    const TStoreConfig* owner = Owner(store, target.dbName, UpperCase(u1), UpperCase(u2));
    const std::string who = owner ? "configuration '" + owner->name + "'" : "the logins " + u1 + " and " + u2;
    WarningLine(Printable("the same row is in conflict in the remote database with " + who + " too (conflict " +
                          std::to_string(other) + ", " + (chosen.empty() ? "not chosen" : "chosen " + chosen) +
                          "): the version that reaches it last wins there; " +
                          (owner ? "see '" + CommandFor(settings, owner->name, "conflicts") + "'"
                                 : std::string("choose alike in both"))));
  }
}

int ListAllConflicts(const TSettings& settings, TFirebirdEnvironment& firebird, bool json) {
  const std::vector<TStoreConfig> store = StoreConfigs(settings);
  struct TEntry {
    std::string configuration;
    bool claimed = false;  // the record carries this configuration's logins
    TConflict conflict;
  };
  // One record is in both databases of its configuration (with the same
  // code and logins), and a database that is the local one of several
  // configurations holds the records of each: every record once, under the
  // configuration of its logins.
  std::vector<TEntry> entries;
  std::map<std::tuple<int, std::string, std::string>, size_t> seen;
  std::vector<std::pair<std::string, std::string>> unreadable;
  for (const auto& c : store) {
    std::vector<std::string> words = {"--name", c.name};
    if (settings.UsesFile()) words = {"--config", settings.File(), "--name", c.name};
    TSettings one(TArgs(words, kConfigOptions, "conflicts"));
    std::vector<TConflict> found;
    try {
      one.Open();
      TDbSession db;
      firebird.Ensure();
      db.Open(one.Replication(TSide::Local));
      if (!RelationExists(db, "RPL$CONFLICTS")) continue;  // not prepared: no conflicts
      db.Close();
      found = ReadConflicts(one, firebird);
    } catch (const std::exception& e) {
      unreadable.emplace_back(c.name, OneLine(e.what()));
      continue;
    }
    for (TConflict& k : found) {
      if (!k.policy.empty()) continue;  // settled: the audit trail
      const bool mine = UpperCase(k.user1) == c.remoteUser && UpperCase(k.user2) == c.localUser;
      const auto key = std::make_tuple(k.code, UpperCase(k.user1), UpperCase(k.user2));
      auto at = seen.find(key);
      if (at != seen.end()) {
        TEntry& e = entries[at->second];
        if (!e.claimed && mine) e = TEntry{c.name, true, std::move(k)};
        continue;
      }
      seen[key] = entries.size();
      entries.push_back(TEntry{c.name, mine, std::move(k)});
    }
  }
  if (json) {
    std::string doc;
    for (const auto& e : entries) {
      const std::string one = ConflictJson(e.conflict);
      doc += (doc.empty() ? "{" : ",{") + std::string("\"configuration\":") + JsonBytes(e.configuration) + "," +
             one.substr(1);
    }
    std::string bad;
    for (const auto& [name, why] : unreadable)
      bad += (bad.empty() ? "" : ",") + std::string("{\"configuration\":") + JsonBytes(name) +
             ",\"error\":" + JsonBytes(why) + "}";
    std::printf("{\"schema\":\"replidex-conflicts\",\"version\":%d,\"conflicts\":[%s],\"unreadable\":[%s]}\n",
                kConflictsJsonVersion, doc.c_str(), bad.c_str());
  } else {
    if (!entries.empty())
      std::printf("%s %s %s %s %s\n", Pad("CONFIGURATION", 20).c_str(), Pad("CODE", 6).c_str(),
                  Pad("TABLE", 24).c_str(), Pad("ROW", 24).c_str(), "CHOSEN");
    for (const auto& e : entries) {
      std::string who = Chosen(e.conflict);
      if (!e.claimed) who += "; logins " + e.conflict.user1 + " and " + e.conflict.user2;
      std::printf("%s %s %s %s %s\n", Pad(Printable(e.configuration), 20).c_str(),
                  Pad(std::to_string(e.conflict.code), 6).c_str(), Pad(Printable(e.conflict.table), 24).c_str(),
                  Pad(Printable(KeyText(e.conflict.keys, e.conflict.ref)), 24).c_str(), Printable(who).c_str());
      PrintVersions(e.conflict, /*allColumns*/ false, "");
    }
    for (const auto& [name, why] : unreadable)
      std::printf("Configuration '%s' cannot be read: %s\n", Printable(name).c_str(), Printable(why).c_str());
    if (entries.empty())
      std::printf("No open conflicts in %zu configuration%s.\n", store.size(), store.size() == 1 ? "" : "s");
    else
      std::printf("%zu open conflict%s in %zu configuration%s; choose a winner with '%s'.\n", entries.size(),
                  entries.size() == 1 ? "" : "s", store.size(), store.size() == 1 ? "" : "s",
                  Printable(CommandFor(settings, "NAME", "conflicts choose CODE local|remote")).c_str());
  }
  return unreadable.empty() ? kExitOk : kExitPartial;
}

}  // namespace replidex::cli
