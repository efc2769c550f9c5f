#include "ScriptChecks.h"

#include <algorithm>
#include <deque>
#include <set>

#include "NvConf/PsqlScan.h"
#include <replidex/Platform/Variant.h>

namespace replidex::cli {

namespace {

const char* const kGuard =
    "\n    IF (RDB$GET_CONTEXT('USER_SESSION', 'REPLIDEX') IS NULL) THEN\n    BEGIN\n      ... its statements "
    "...\n    END\n  (replidex sets that variable on the connections it writes with)";

std::set<std::string> Captured(TPreparer& prep, const std::vector<std::string>& scripted) {
  std::set<std::string> out(scripted.begin(), scripted.end());
  for (const auto& row : prep.CatalogueRows("select distinct rdb$relation_name from rdb$triggers where "
                                            "rdb$relation_name is not null and rdb$trigger_source containing "
                                            "'RPL$GENERATE_LOG'"))
    out.insert(row[0]);
  return out;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return out;
}

// The list row's key ranges of a table are set (replidex keys set).
bool HasKeyRanges(TPreparer& prep, const std::string& table) {
  TNvTables* list = prep.Tables();
  if (!list || !list->Active() || !list->FindField("LOCAL_KEYS")) return false;
  for (list->First(); !list->Eof(); list->Next())
    if (SameText(Trim(list->FieldByName("TABLE_NAME")->AsString()), table))
      return !Trim(list->FieldByName("LOCAL_KEYS")->AsString()).empty() &&
             !Trim(list->FieldByName("REMOTE_KEYS")->AsString()).empty();
  return false;
}

}  // namespace

std::vector<std::string> TriggerWarnings(TPreparer& prep, const std::vector<std::string>& tables) {
  std::vector<std::string> out;
  const std::set<std::string> captured = Captured(prep, tables);
  const std::set<std::string> scripted(tables.begin(), tables.end());
  // The tables of this run, then those replicated already, whose triggers
  // may write a table this run replicates.
  std::vector<std::string> order = tables;
  for (const auto& t : captured)
    if (!scripted.count(t)) order.push_back(t);
  for (const auto& table : order) {
    const bool scripting = scripted.count(table) > 0;
    std::set<std::string> keys;
    for (const auto& row : prep.CatalogueRows(
             "select s.rdb$field_name from rdb$relation_constraints c join rdb$index_segments s on s.rdb$index_name "
             "= c.rdb$index_name where c.rdb$relation_name = :P1 and c.rdb$constraint_type = 'PRIMARY KEY'",
             {table}))
      keys.insert(row[0]);
    for (const auto& row : prep.CatalogueRows(
             "select rdb$trigger_name, rdb$trigger_type, rdb$trigger_source from rdb$triggers where "
             "rdb$relation_name = :P1 and coalesce(rdb$system_flag, 0) = 0 and coalesce(rdb$trigger_inactive, 0) = 0 "
             "order by rdb$trigger_sequence, rdb$trigger_name",
             {table})) {
      const std::string& trigger = row[0];
      const std::string& source = row[2];
      // The replication's own triggers log; they are not the application's.
      if (UpperCase(source).find("RPL$GENERATE_LOG") != std::string::npos) continue;
      const std::string what = "the trigger " + trigger + " of " + table;
      if (!scripting) {
        // Named when its table was scripted; again only when it writes a
        // table that this run replicates.
        const psql::TPsqlEffects e = psql::ScanPsql(source);
        bool writesScripted = false;
        for (const auto& [t, verbs] : e.writes) writesScripted = writesScripted || scripted.count(t) > 0;
        if (!writesScripted || e.testsReplication) continue;
      }
      if (source.empty()) {
        if (!scripting) continue;
        out.push_back(what +
                      " has no source in the catalogue: check by hand what it does when replication writes "
                      "a change of " +
                      table);
        continue;
      }
      const psql::TPsqlEffects e = psql::ScanPsql(source);
      const bool before = !row[1].empty() && std::stoi(row[1]) % 2 == 1;
      std::set<std::string> keyColumns;
      for (const auto& [column, generator] : e.keysFromGenerators) {
        if (!scripting || !keys.count(column)) continue;
        keyColumns.insert(column);
        if (HasKeyRanges(prep, table)) continue;
        out.push_back(what + " takes " + column + " from the generator " + generator + ": each database has its own " +
                      generator + ", so both make the same keys and their new rows collide (set apart as " +
                      "conflicts). Give each database a range of its own: '" + prep.Command() +
                      " keys' shows the generators and suggests ranges, '" + prep.Command() + " keys set --generator " +
                      generator +
                      " --local FROM-TO --remote FROM-TO' sets them (see \"Keys made on both sides\" in the README)");
      }
      if (e.testsReplication) continue;
      std::vector<std::string> effects;
      bool writesReplicated = false;
      for (const auto& [t, verbs] : e.writes) {
        const bool replicated = captured.count(t) > 0;
        writesReplicated = writesReplicated || replicated;
        effects.push_back("writes " + t + (replicated ? " (replicated)" : ""));
      }
      for (const auto& p : e.calls) effects.push_back("calls " + p);
      if (e.executesStatements) effects.push_back("runs EXECUTE STATEMENT");
      if (e.postsEvents) effects.push_back("posts events");
      if (before) {
        std::vector<std::string> set;
        for (const auto& c : e.assignsNew)
          if (!keyColumns.count(c)) set.push_back("NEW." + c);
        if (!set.empty()) effects.push_back("sets " + Join(set));
      }
      if (effects.empty()) continue;
      std::string text = what + " " + Join(effects) + ": it fires again on the other side when replication writes a " +
                         "change of " + table + " there";
      if (writesReplicated)
        text += ", and what it writes is replicated as well, so the other side gets it twice, the second time as "
                "rows that are not logged back, and the two sides differ";
      else text += " (if that is not wanted there)";
      out.push_back(text + "; guard its body:" + kGuard);
    }
  }
  return out;
}

std::vector<std::string> ProcedureWarnings(TPreparer& prep, const std::string& procedure,
                                           const std::vector<std::string>& scripted) {
  std::vector<std::string> out;
  const auto head = prep.CatalogueRows(
      "select coalesce(rdb$procedure_type, 0), (select count(*) from rdb$procedure_parameters pp where "
      "pp.rdb$procedure_name = p.rdb$procedure_name and pp.rdb$parameter_type = 1) from rdb$procedures p where "
      "p.rdb$procedure_name = :P1",
      {procedure});
  if (head.empty()) return out;
  const bool selectableType = head[0][0] == "1";
  const bool outputs = head[0][1] != "0";
  // What it writes, itself or through the procedures it calls.
  std::set<std::string> written, seen{procedure}, unknown;
  bool dynamic = false, suspends = false;
  std::deque<std::string> queue{procedure};
  while (!queue.empty()) {
    const std::string p = queue.front();
    queue.pop_front();
    const auto src = prep.CatalogueRows(
        "select rdb$procedure_source from rdb$procedures where rdb$procedure_name = :P1", {p});
    if (src.empty()) continue;
    if (src[0][0].empty()) {
      unknown.insert(p);
      continue;
    }
    const psql::TPsqlEffects e = psql::ScanPsql(src[0][0]);
    if (p == procedure) suspends = e.suspends;
    dynamic = dynamic || e.executesStatements;
    for (const auto& [t, verbs] : e.writes) written.insert(t);
    for (const auto& c : e.calls)
      if (c.rfind("RPL$", 0) != 0 && seen.insert(c).second) queue.push_back(c);
  }
  const bool selectable = selectableType || suspends;
  if (selectable && outputs && (!written.empty() || dynamic))
    throw ECliError(procedure + " is a selectable procedure that writes (" +
                    (written.empty() ? std::string("EXECUTE STATEMENT")
                                     : Join(std::vector<std::string>(written.begin(), written.end()))) +
                    "): a replayed call runs it with EXECUTE PROCEDURE, which stops at its first row, so the other "
                    "side would get part of its changes; it cannot be replicated by a wrapper. Replicate the tables "
                    "it writes instead; nothing was written");
  if (!unknown.empty()) {
    out.push_back(procedure + " calls " + Join(std::vector<std::string>(unknown.begin(), unknown.end())) +
                  ", whose source is not in the catalogue: check by hand what a replayed call does there");
  } else if (written.empty() && !dynamic) {
    out.push_back(procedure + " only reads (it writes no table, itself or through what it calls" +
                  std::string(selectable ? ", and it is selectable: it returns rows" : "") +
                  "): replaying its calls changes nothing on the other side; a wrapper is for procedures that "
                  "change data. Leave it out, or take the wrapper away with '" +
                  prep.Command() + " script --procedures " + procedure + " --remove'");
  }
  const std::set<std::string> captured = Captured(prep, scripted);
  std::vector<std::string> replicated;
  for (const auto& t : written)
    if (captured.count(t)) replicated.push_back(t);
  if (!replicated.empty())
    out.push_back(procedure + " writes " + Join(replicated) + ", which " + (replicated.size() == 1 ? "has" : "have") +
                  " change-capture triggers: those changes are carried as rows already, and the replayed call "
                  "makes them again on the other side (a duplicate key, or one of its exceptions). Replicate "
                  "either " +
                  (replicated.size() == 1 ? "that table" : "those tables") + " or the procedure, not both");
  return out;
}

}  // namespace replidex::cli
