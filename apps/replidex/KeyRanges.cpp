#include "KeyRanges.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "NvConf/PsqlScan.h"
#include <replidex/NvConfStorage/NvConfStorage.h>
#include <replidex/Platform/Variant.h>

#include "ReplayGrants.h"

namespace replidex::cli {

namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<std::vector<std::string>> Rows(TDbSession& db, const std::string& sql,
                                           const std::vector<std::string>& params = {}) {
  TNvQuery* q = db.Query(sql);
  for (size_t i = 0; i < params.size(); ++i) q->GetParam("P" + std::to_string(i + 1))->SetAsString(params[i]);
  q->Exec();
  std::vector<std::vector<std::string>> rows;
  for (; !q->GetEof(); q->Next()) {
    std::vector<std::string> row;
    for (int c = 0; c < q->GetFieldCount(); ++c)
      row.push_back(q->GetFieldByIndex(c)->GetIsNull() ? std::string()
                                                       : TrimRight(q->GetFieldByIndex(c)->GetAsString()));
    rows.push_back(std::move(row));
  }
  q->Close();
  return rows;
}

std::optional<int64_t> Number(const std::string& text) {
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// One value of a statement the login may not be allowed to run.
std::optional<int64_t> Scalar(TDbSession& db, const std::string& sql) {
  try {
    const auto rows = Rows(db, sql);
    if (rows.empty() || rows[0].empty()) return std::nullopt;
    return Number(rows[0][0]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int64_t TypeMax(TDbSession& db, const std::string& table, const std::string& column) {
  const auto rows = Rows(db,
                         "select f.rdb$field_type, coalesce(f.rdb$field_scale, 0) from rdb$relation_fields rf join "
                         "rdb$fields f on f.rdb$field_name = rf.rdb$field_source where rf.rdb$relation_name = :P1 "
                         "and rf.rdb$field_name = :P2",
                         {table, column});
  if (rows.empty()) return INT64_MAX;
  int64_t max = rows[0][0] == "7" ? 32767 : rows[0][0] == "8" ? 2147483647 : INT64_MAX;
  for (int s = Number(rows[0][1]).value_or(0); s < 0; ++s) max /= 10;
  return max;
}

}  // namespace

std::optional<TKeyRange> ParseKeyRange(const std::string& text) {
  const std::string t = Trim(text);
  const size_t dash = t.find('-', 1);
  if (dash == std::string::npos) return std::nullopt;
  auto lo = Number(Trim(t.substr(0, dash))), hi = Number(Trim(t.substr(dash + 1)));
  if (!lo || !hi || *lo < 0 || *lo > *hi) return std::nullopt;
  return TKeyRange{*lo, *hi};
}

std::vector<TKeySource> FindKeySources(TDbSession* local, TDbSession* remote, TNvTables* list) {
  std::vector<TKeySource> out;
  TDbSession* sides[2] = {local, remote};
  for (int side = 0; side < 2; ++side) {
    if (!sides[side]) continue;
    TDbSession& db = *sides[side];
    for (const auto& t : Rows(db, "select distinct rdb$relation_name from rdb$triggers where rdb$relation_name is "
                                  "not null and rdb$trigger_source containing 'RPL$GENERATE_LOG' order by 1")) {
      const std::string& table = t[0];
      std::set<std::string> keys;
      for (const auto& k : Rows(db,
                                "select s.rdb$field_name from rdb$relation_constraints c join rdb$index_segments s on "
                                "s.rdb$index_name = c.rdb$index_name where c.rdb$relation_name = :P1 and "
                                "c.rdb$constraint_type = 'PRIMARY KEY'",
                                {table}))
        keys.insert(k[0]);
      for (const auto& trig : Rows(db,
                                   "select rdb$trigger_name, rdb$trigger_source from rdb$triggers where "
                                   "rdb$relation_name = :P1 and coalesce(rdb$system_flag, 0) = 0 and "
                                   "coalesce(rdb$trigger_inactive, 0) = 0 order by rdb$trigger_sequence, 1",
                                   {table})) {
        if (UpperCase(trig[1]).find("RPL$GENERATE_LOG") != std::string::npos) continue;
        for (const auto& [column, generator] : psql::ScanPsql(trig[1]).keysFromGenerators) {
          if (!keys.count(column)) continue;
          auto it = std::find_if(out.begin(), out.end(), [&](const TKeySource& s) {
            return s.table == table && s.column == column && s.generator == generator;
          });
          if (it == out.end()) {
            out.push_back(TKeySource{});
            it = out.end() - 1;
            it->table = table;
            it->column = column;
            it->generator = generator;
            it->typeMax = TypeMax(db, table, column);
          }
          if (it->trigger[side].empty()) it->trigger[side] = trig[0];
        }
      }
    }
    for (auto& s : out) {
      if (s.trigger[side].empty()) continue;
      s.value[side] = Scalar(db, "select gen_id(" + SqlName(s.generator) + ", 0) from rdb$database");
      s.largestKey[side] = Scalar(db, "select max(" + SqlName(s.column) + ") from " + SqlName(s.table));
    }
  }
  if (list && list->Active() && list->FindField("KEY_GENERATOR")) {
    for (auto& s : out) {
      for (list->First(); !list->Eof(); list->Next()) {
        if (!SameText(Trim(list->FieldByName("TABLE_NAME")->AsString()), s.table)) continue;
        if (!SameText(Trim(list->FieldByName("KEY_GENERATOR")->AsString()), s.generator)) break;
        s.range[0] = ParseKeyRange(list->FieldByName("LOCAL_KEYS")->AsString());
        s.range[1] = ParseKeyRange(list->FieldByName("REMOTE_KEYS")->AsString());
        break;
      }
    }
  }
  return out;
}

std::pair<TKeyRange, TKeyRange> SuggestRanges(const TKeySource& s) {
  int64_t used = 0;
  for (int side = 0; side < 2; ++side) {
    if (s.value[side]) used = std::max(used, *s.value[side]);
    if (s.largestKey[side]) used = std::max(used, *s.largestKey[side]);
  }
  const int64_t start = used < s.typeMax ? used + 1 : s.typeMax;
  const int64_t top = std::max(start + 1, s.typeMax);
  const int64_t mid = start + (top - start) / 2;
  return {TKeyRange{start, mid}, TKeyRange{mid + 1, top}};
}

std::optional<TKeyProblem> CheckKeySource(const TKeySource& s, const std::string& command) {
  if (!s.OnBothSides()) return std::nullopt;
  const std::string what = s.table + "." + s.column;
  if (!s.range[0] || !s.range[1]) {
    const auto [l, r] = SuggestRanges(s);
    return TKeyProblem{"keys_collide", what + " takes its keys from the generator " + s.generator +
                                           " in both databases, which make the same keys: give each a range of its "
                                           "own, for instance '" +
                                           command + " keys set --generator " + s.generator + " --local " + l.Text() +
                                           " --remote " + r.Text() + "'"};
  }
  if (s.range[0]->Overlaps(*s.range[1]))
    return TKeyProblem{"key_range", "the key ranges of " + s.generator + " for " + what + " overlap (local " +
                                        s.range[0]->Text() + ", remote " + s.range[1]->Text() + ")"};
  const char* names[2] = {"local", "remote"};
  for (int side = 0; side < 2; ++side) {
    const TKeyRange& r = *s.range[side];
    if (r.hi > s.typeMax)
      return TKeyProblem{"key_range", "the " + std::string(names[side]) + " key range " + r.Text() + " of " +
                                          s.generator + " goes beyond the largest " + what + " (" +
                                          std::to_string(s.typeMax) + ")"};
    if (!s.value[side]) continue;
    const int64_t v = *s.value[side];
    if (v > r.hi)
      return TKeyProblem{"key_range", "the generator " + s.generator + " of the " + names[side] + " database is at " +
                                          std::to_string(v) + ", past the end of its key range " + r.Text() + " for " +
                                          what + ": its next keys are outside it"};
    if (v < r.lo - 1)
      return TKeyProblem{"key_range", "the generator " + s.generator + " of the " + names[side] + " database is at " +
                                          std::to_string(v) + ", below its key range " + r.Text() + " for " + what +
                                          ": its next keys are outside it; run '" + command + " keys set' again"};
  }
  return std::nullopt;
}

}  // namespace replidex::cli
