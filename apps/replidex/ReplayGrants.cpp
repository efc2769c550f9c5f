#include "ReplayGrants.h"

#include <deque>
#include <utility>

#include "NvConf/PsqlScan.h"
#include <replidex/Platform/SqlLex.h>
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace {

// rdb$dependencies object types.
constexpr int kTable = 0, kView = 1, kTrigger = 2, kProcedure = 5, kException = 7, kGenerator = 14;

bool Own(const std::string& name) { return name.rfind("RPL$", 0) == 0 || name.rfind("GEN_RPL$", 0) == 0; }

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<std::pair<std::string, int>> Rows(TDbSession& db, const std::string& sql, const std::string& name,
                                              int type = -1) {
  TNvQuery* q = db.Query(sql);
  q->GetParam("name")->SetAsString(name);
  if (type >= 0) q->GetParam("type")->SetAsInteger(type);
  q->Exec();
  std::vector<std::pair<std::string, int>> out;
  for (; !q->GetEof(); q->Next())
    out.emplace_back(TrimRight(q->GetFieldByIndex(0)->GetAsString()),
                     q->GetFieldCount() > 1 ? q->GetFieldByIndex(1)->GetAsInteger() : 0);
  q->Close();
  return out;
}

std::string Source(TDbSession& db, const std::string& name, bool trigger) {
  TNvQuery* q = db.Query(trigger ? "select rdb$trigger_source from rdb$triggers where rdb$trigger_name = :name"
                                 : "select rdb$procedure_source from rdb$procedures where rdb$procedure_name = :name");
  q->GetParam("name")->SetAsString(name);
  q->Exec();
  std::string text = q->GetEof() ? std::string() : q->GetFieldByIndex(0)->GetAsString();
  q->Close();
  return text;
}

}  // namespace

std::string SqlName(const std::string& name) {
  if (IsPlainIdentifier(name) && UpperCase(name) == name) return name;
  return "\"" + ReplaceString(name, "\"", "\"\"") + "\"";
}

TReplayNeeds FindReplayNeeds(TDbSession& db, const std::vector<std::string>& capturedTables) {
  TReplayNeeds needs;
  std::deque<std::pair<std::string, bool>> queue;  // module, whether a trigger
  std::set<std::pair<std::string, bool>> seen;
  std::set<std::string> expanded;  // tables whose triggers are queued
  auto push = [&](const std::string& name, bool trigger) {
    if (!Own(name) && seen.insert({name, trigger}).second) queue.emplace_back(name, trigger);
  };
  auto triggersOf = [&](const std::string& table) {
    if (Own(table) || !expanded.insert(table).second) return;
    for (const auto& [trigger, unused] :
         Rows(db,
              "select rdb$trigger_name from rdb$triggers where rdb$relation_name = :name and "
              "coalesce(rdb$system_flag, 0) = 0 and coalesce(rdb$trigger_inactive, 0) = 0 and "
              "not (coalesce(rdb$trigger_source, '') containing 'RPL$GENERATE_LOG')",
              table))
      push(trigger, true);
  };
  for (const auto& t : capturedTables) triggersOf(t);
  // The procedures the wrappers call.
  TNvQuery* w = db.Query(
      "select distinct d.rdb$depended_on_name from rdb$dependencies d join rdb$procedures p on "
      "p.rdb$procedure_name = d.rdb$dependent_name where d.rdb$dependent_type = 5 and d.rdb$depended_on_type = 5 and "
      "p.rdb$procedure_name starting with 'RPL$' and p.rdb$procedure_source containing 'RPL$GENERATE_LOG'");
  w->Exec();
  std::vector<std::string> wrapped;
  for (; !w->GetEof(); w->Next()) wrapped.push_back(TrimRight(w->GetFieldByIndex(0)->GetAsString()));
  w->Close();
  for (const auto& p : wrapped)
    if (!Own(p)) {
      needs.procedures.insert(p);
      push(p, false);
    }
  while (!queue.empty()) {
    const auto [name, trigger] = queue.front();
    queue.pop_front();
    for (const auto& [object, type] :
         Rows(db,
              "select distinct rdb$depended_on_name, rdb$depended_on_type from rdb$dependencies where "
              "rdb$dependent_name = :name and rdb$dependent_type = :type",
              name, trigger ? kTrigger : kProcedure)) {
      if (Own(object)) continue;
      switch (type) {
        case kTable:
        case kView: needs.tables[object].insert("SELECT"); break;
        case kProcedure:
          needs.procedures.insert(object);
          push(object, false);
          break;
        case kException: needs.exceptions.insert(object); break;
        case kGenerator: needs.generators.insert(object); break;
        default: break;
      }
    }
    // What the dependencies do not say: which tables the module writes (their
    // triggers fire too), and what it calls dynamically named or not.
    const psql::TPsqlEffects e = psql::ScanPsql(Source(db, name, trigger));
    for (const auto& [table, verbs] : e.writes) {
      if (Own(table)) continue;
      auto& privileges = needs.tables[table];
      privileges.insert("SELECT");
      privileges.insert(verbs.begin(), verbs.end());
      triggersOf(table);
    }
    for (const auto& p : e.calls)
      if (!Own(p)) {
        needs.procedures.insert(p);
        push(p, false);
      }
    for (const auto& x : e.exceptions) needs.exceptions.insert(x);
    for (const auto& g : e.generators)
      if (!Own(g)) needs.generators.insert(g);
  }
  // Only what the catalogue holds: a name the text reading took for a
  // procedure or an exception that is none is left out.
  auto keep = [&](std::set<std::string>& names, const char* sql) {
    for (auto it = names.begin(); it != names.end();) it = Rows(db, sql, *it).empty() ? names.erase(it) : std::next(it);
  };
  keep(needs.procedures, "select 1 from rdb$procedures where rdb$procedure_name = :name");
  keep(needs.exceptions, "select 1 from rdb$exceptions where rdb$exception_name = :name");
  keep(needs.generators, "select 1 from rdb$generators where rdb$generator_name = :name");
  for (auto it = needs.tables.begin(); it != needs.tables.end();)
    it = Rows(db, "select 1 from rdb$relations where rdb$relation_name = :name", it->first).empty()
             ? needs.tables.erase(it)
             : std::next(it);
  return needs;
}

}  // namespace replidex::cli
