// The table-sync component: key ranges, compare and load.
#include <algorithm>
#include <map>
#include <memory>

#include <replidex/NvTableSync/NvTableSync.h>
#include <replidex/Platform/Variant.h>

namespace replidex {

namespace {

// Works on its own copy and strips trailing blanks only, so "AB  " becomes "AB" and a value of
// nothing but blanks becomes empty. Leading blanks stay, as they are part of a key.
std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Keeps the number and order of the key columns, so the result can be looked up in TPending::Keys,
// whose values are trimmed in the same way.
TNvKeyText Trimmed(const TNvKeyText& key) {
  TNvKeyText out;
  for (const auto& v : key) out.push_back(TrimRight(v));
  return out;
}

// Counts every key but stores only the first `limit`: with a limit of 20, 25 keys give a count of
// 25 and a list of 20.
void AddKey(std::vector<TNvKeyText>& list, int64_t& count, const TNvKeyText& key, int limit) {
  ++count;
  if (static_cast<int>(list.size()) < limit) list.push_back(key);
}

}  // namespace

// The sum does not depend on the order in which a server reads its rows, so no ORDER BY is needed.
// It is kept as text because it is only ever compared for equality.
TNvTableSync::TAggregate TNvTableSync::Aggregate(TNvDBParams* side, const TTable& t, const TRange& r) {
  // One sum only: the engine evaluates a derived column once per use, so a
  // second sum over the same row number would cost the hashing twice.
  std::unique_ptr<TNvQuery> q(NewQuery(side, "select count(*), sum(" + RowHashExpr(side, t) + ") from " +
                                                 Quote(side, t.Name) + RangeWhere(side, t, r)));
  SetRangeParams(q.get(), r);
  Exec(side, q.get());
  TAggregate a;
  if (!q->GetEof()) {
    a.Rows = q->GetFieldByIndex(0)->GetValue().AsInt64();
    a.Sum = q->GetFieldByIndex(1)->GetAsString();
  }
  q->Close();
  return a;
}

// Returns adjoining ranges that together cover exactly `r`. With ChunkRows = 2000 and 5000 rows on
// `side`, the 2000th and 4000th keys become bounds and three ranges result, of 2000, 2000 and 1000
// rows. With fewer than ChunkRows rows no bound is found and the single range returned is `r`
// itself, a case Walk checks for.
std::vector<TNvTableSync::TRange> TNvTableSync::Split(TNvDBParams* side, const TTable& t, const TRange& r) {
  std::string keys = KeyList(side, t);
  std::string texts;
  for (size_t i = 0; i < t.Keys.size(); ++i) texts += (i ? ", " : "") + std::string("RPL$K") + std::to_string(i + 1);
  std::string exprs;
  {
    std::string list = KeyTextExprs(side, t);
    // "cast(...), cast(...)" with an alias after each cast.
    size_t n = 0, depth = 0;
    std::string cur;
    // Only a comma outside all parentheses separates two key columns; one inside a type such as
    // numeric(18,2) must not cut the expression. Each finished piece gets the alias RPL$K1, RPL$K2
    // and so on, matching the names in `texts`.
    for (char c : list) {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == ',' && depth == 0) {
        exprs += cur + " as RPL$K" + std::to_string(++n) + ",";
        cur.clear();
        continue;
      }
      cur += c;
    }
    // No comma follows the last key column, so its piece is still in `cur` when the loop ends.
    exprs += cur + " as RPL$K" + std::to_string(++n);
  }
  // The row number is computed in a derived table because a WHERE clause cannot filter on a window
  // function of its own select. The max keeps the divisor of mod at 1 or more, and the final ORDER
  // BY delivers the bounds in ascending key order, which the loop below relies on.
  std::unique_ptr<TNvQuery> q(NewQuery(
      side, "select " + texts + " from (select " + exprs + ", row_number() over (order by " + keys +
                ") as RPL$RN from " + Quote(side, t.Name) + RangeWhere(side, t, r) + ") RPL$D where mod(RPL$RN, " +
                std::to_string(std::max(1, ChunkRows)) + ") = 0 order by RPL$RN"));
  SetRangeParams(q.get(), r);
  Exec(side, q.get());
  std::vector<TRange> out;
  TNvKeyText lo = r.Lo;
  for (; !q->GetEof(); Next(side, q.get())) {
    TNvKeyText hi;
    for (size_t i = 0; i < t.Keys.size(); ++i) hi.push_back(q->GetFieldByIndex(static_cast<int>(i))->GetAsString());
    out.push_back({lo, hi});
    // The upper bound includes its key and the next lower bound excludes it, so a boundary row
    // belongs to exactly one range.
    lo = hi;
  }
  q->Close();
  // The last range keeps the upper bound of `r` even when `side` has no rows left there: with
  // exactly 4000 rows the 4000th key is a bound, yet the other side may hold keys beyond it.
  out.push_back({lo, r.Hi});
  return out;
}

std::vector<TNvTableSync::TRow> TNvTableSync::ReadRows(TNvDBParams* side, const TTable& t, const TRange& r, bool values,
                                                       bool hash) {
  std::string sql = "select " + KeyTextExprs(side, t) + ", " + (hash ? RowHashExpr(side, t) : std::string("0"));
  if (values)
    for (const auto& c : t.Values) sql += ", " + Quote(side, c);
  sql += " from " + Quote(side, t.Name) + RangeWhere(side, t, r) + " order by " + KeyList(side, t);
  std::unique_ptr<TNvQuery> q(NewQuery(side, sql));
  SetRangeParams(q.get(), r);
  Exec(side, q.get());
  std::vector<TRow> rows;
  const int nk = static_cast<int>(t.Keys.size());
  for (; !q->GetEof(); Next(side, q.get())) {
    TRow row;
    for (int i = 0; i < nk; ++i) row.Key.push_back(q->GetFieldByIndex(i)->GetAsString());
    row.Hash = q->GetFieldByIndex(nk)->GetAsString();
    if (values)
      for (size_t i = 0; i < t.Values.size(); ++i)
        row.Values.push_back(q->GetFieldByIndex(nk + 1 + static_cast<int>(i))->GetValue());
    rows.push_back(std::move(row));
  }
  q->Close();
  return rows;
}

TNvTableSample TNvTableSync::Sample(const std::string& table, int rows) {
  const TTable t = Describe(table);
  TNvTableSample out;
  out.TableName = t.Name;
  // Key text and row hash of the first `rows` rows, ascending or descending.
  auto ends = [&](TNvDBParams* side, bool descending) {
    std::string order;
    for (size_t i = 0; i < t.Keys.size(); ++i)
      order += (i ? ", " : "") + Quote(side, t.Keys[i]) + (descending ? " desc" : "");
    std::unique_ptr<TNvQuery> q(NewQuery(side, "select first " + std::to_string(std::max(1, rows)) + " " +
                                                   KeyTextExprs(side, t) + ", " + RowHashExpr(side, t) + " from " +
                                                   Quote(side, t.Name) + " order by " + order));
    Exec(side, q.get());
    std::vector<std::pair<TNvKeyText, std::string>> found;
    const int nk = static_cast<int>(t.Keys.size());
    for (; !q->GetEof(); Next(side, q.get())) {
      TNvKeyText key;
      for (int i = 0; i < nk; ++i) key.push_back(TrimRight(q->GetFieldByIndex(i)->GetAsString()));
      found.emplace_back(std::move(key), q->GetFieldByIndex(nk)->GetAsString());
    }
    q->Close();
    return found;
  };
  auto count = [&](TNvDBParams* side) {
    std::unique_ptr<TNvQuery> q(NewQuery(side, "select count(*) from " + Quote(side, t.Name)));
    Exec(side, q.get());
    const int64_t n = q->GetEof() ? 0 : q->GetFieldByIndex(0)->GetValue().AsInt64();
    q->Close();
    return n;
  };
  out.LocalRows = count(LocalDB());
  out.RemoteRows = count(RemoteDB());
  out.EndsEqual = ends(LocalDB(), false) == ends(RemoteDB(), false) && ends(LocalDB(), true) == ends(RemoteDB(), true);
  table_.clear();
  return out;
}

bool TNvTableSync::IsPending(TNvDBParams* side, const TTable& t, TPending& p, const TNvKeyText& key) {
  if (!p.Loaded) {
    // The log rows added since the last look (CODE grows with every row
    // logged); a handled row that is gone meanwhile only makes a key count
    // as pending a little longer.
    std::unique_ptr<TNvQuery> q(
        NewQuery(side, "select CODE, PK1_NAME, PK1_VALUE, PK2_NAME, PK2_VALUE, PK3_NAME, PK3_VALUE, "
                       "CONFLICT from RPL$LOG where LOGIN = :login and TABLE_NAME = :tab and CODE > :code"));
    q->GetParam("login")->SetAsString(PendingLogin(side));
    q->GetParam("tab")->SetAsString(t.Name);
    q->GetParam("code")->SetValue(Variant(static_cast<int64_t>(p.LastCode)));
    Exec(side, q.get());
    for (; !q->GetEof(); Next(side, q.get())) {
      p.LastCode = std::max<int64_t>(p.LastCode, q->GetFieldByIndex(0)->GetValue().AsInt64());
      // The key values in the order of the table's key columns.
      TNvKeyText k(t.Keys.size());
      for (int i = 0; i < 3; ++i) {
        std::string name = TrimRight(q->GetFieldByIndex(1 + 2 * i)->GetAsString());
        for (size_t j = 0; j < t.Keys.size(); ++j)
          if (SameText(name, t.Keys[j])) k[j] = TrimRight(q->GetFieldByIndex(2 + 2 * i)->GetAsString());
      }
      p.Keys.insert(k);
      if (TrimRight(q->GetFieldByIndex(7)->GetAsString()) == "Y") p.ConflictKeys.insert(k);
    }
    q->Close();
    p.Loaded = true;
  }
  return p.Keys.count(Trimmed(key)) > 0;
}

bool TNvTableSync::InConflict(const TPending& p, const TNvKeyText& key) const {
  return p.ConflictKeys.count(Trimmed(key)) > 0;
}

std::set<TNvKeyText> TNvTableSync::ChosenConflicts(const TTable& t) {
  std::set<TNvKeyText> out;
  std::unique_ptr<TNvQuery> q(NewQuery(LocalDB(),
                                       "select PK1_VALUE, PK2_VALUE, PK3_VALUE from RPL$CONFLICTS where TABLE_NAME = "
                                       ":tab and coalesce(CHOSEN_USER, '') <> '' and coalesce(RPL$LOCAL, 'N') = 'N'"));
  q->GetParam("tab")->SetAsString(t.Name);
  Exec(LocalDB(), q.get());
  for (; !q->GetEof(); Next(LocalDB(), q.get())) {
    TNvKeyText k;
    for (size_t i = 0; i < t.Keys.size() && i < 3; ++i)
      k.push_back(TrimRight(q->GetFieldByIndex(static_cast<int>(i))->GetAsString()));
    out.insert(k);
  }
  q->Close();
  return out;
}

// Goes depth first and in key order. The aggregate callback must return the local numbers first
// and the remote ones second, whichever side is the source, since the choice of the side to split
// depends on it.
void TNvTableSync::Walk(const TTable& t,
                        const std::function<void(const TRange&, const TAggregate&, const TAggregate&)>& leaf,
                        const std::function<std::pair<TAggregate, TAggregate>(const TRange&)>& aggregate,
                        TAggregate* localTotal, TAggregate* remoteTotal) {
  int done = 0, total = 1;
  auto report = [&] {
    if (OnRange) OnRange(this, t.Name, done, total);
    Checkpoint();
  };
  // A std::function rather than a plain lambda, because the body calls itself by name for the
  // parts of a split range.
  std::function<void(const TRange&, const TAggregate&, const TAggregate&)> visit =
      [&](const TRange& r, const TAggregate& a, const TAggregate& b) {
        // Equal numbers finish the range without reading a row or calling `leaf`; a range that is
        // empty on both sides ends here too.
        if (a == b) {
          ++done;
          report();
          return;
        }
        // The larger count decides, so that neither side has to deliver more than ChunkRows rows
        // to `leaf`: 2001 rows against 10 are still split.
        if (std::max(a.Rows, b.Rows) <= std::max(1, ChunkRows)) {
          leaf(r, a, b);
          ++done;
          report();
          return;
        }
        // Split on the side with more rows: each part holds at most
        // ChunkRows of its rows.
        std::vector<TRange> parts = Split(a.Rows >= b.Rows ? LocalDB() : RemoteDB(), t, r);
        if (parts.size() < 2) {
          // The rows changed since they were counted (a destination written
          // meanwhile): the range is small enough now.
          leaf(r, a, b);
          ++done;
          report();
          return;
        }
        // The parts replace one range that was already counted: splitting the first range into
        // three raises the total from 1 to 3, and `done` reaches the total when the walk ends.
        total += static_cast<int>(parts.size()) - 1;
        // Each part is measured just before its visit, not all in advance. A part can still exceed
        // ChunkRows on the side that was not used for the split; the visit then splits it again.
        for (const auto& part : parts) {
          auto [pa, pb] = aggregate(part);
          visit(part, pa, pb);
        }
      };
  TRange whole;
  auto [a, b] = aggregate(whole);
  // The totals are taken before any range is visited, so for a load they are the row counts before
  // its writes.
  if (localTotal) *localTotal = a;
  if (remoteTotal) *remoteTotal = b;
  report();
  visit(whole, a, b);
}

TNvTableDiff TNvTableSync::Compare(const std::string& table) {
  TTable t = Describe(table);
  // A view of both databases as they are now.
  RestartSide(LocalDB());
  RestartSide(RemoteDB());
  if (OnTableBegin) OnTableBegin(this, t.Name);
  TNvTableDiff d;
  d.TableName = t.Name;
  d.KeyColumns = t.Keys;
  d.Columns = t.Values;
  d.LocalOnlyColumns = t.LocalOnly;
  d.RemoteOnlyColumns = t.RemoteOnly;
  d.UncomparedColumns = t.Uncompared;
  TPending pendingLocal, pendingRemote;
  bool chosenRead = false;
  std::set<TNvKeyText> chosen;
  auto classify = [&](TNvKeyState state, const TNvKeyText& key) {
    const bool local = IsPending(LocalDB(), t, pendingLocal, key);
    const bool remote = IsPending(RemoteDB(), t, pendingRemote, key);
    if (local || remote) {
      state = ksPending;
      // Rows set apart as a conflict wait for a choice; once it is made the
      // next replication applies it.
      if (InConflict(pendingLocal, key) || InConflict(pendingRemote, key)) {
        if (!chosenRead) {
          chosen = ChosenConflicts(t);
          chosenRead = true;
        }
        if (!chosen.count(Trimmed(key))) state = ksConflict;
      }
    }
    AddKey(d.Keys[state], d.Count[state], key, KeyLimit);
  };
  auto leaf = [&](const TRange& r, const TAggregate&, const TAggregate&) {
    std::vector<TRow> local = ReadRows(LocalDB(), t, r, false, true);
    std::vector<TRow> remote = ReadRows(RemoteDB(), t, r, false, true);
    std::map<TNvKeyText, const TRow*> byKey;
    for (const auto& row : remote) byKey[row.Key] = &row;
    for (const auto& row : local) {
      auto it = byKey.find(row.Key);
      if (it == byKey.end()) {
        classify(ksOnlyLocal, row.Key);
        continue;
      }
      if (it->second->Hash != row.Hash) classify(ksDifferent, row.Key);
      byKey.erase(it);
    }
    for (const auto& row : remote)
      if (byKey.count(row.Key)) classify(ksOnlyRemote, row.Key);
  };
  TAggregate a, b;
  Walk(
      t, leaf,
      [&](const TRange& r) {
        TAggregate l = Aggregate(LocalDB(), t, r);
        return std::make_pair(l, Aggregate(RemoteDB(), t, r));
      },
      &a, &b);
  d.LocalRows = a.Rows;
  d.RemoteRows = b.Rows;
  if (OnTableEnd) OnTableEnd(this, t.Name);
  table_.clear();
  return d;
}

// Walk finds the differing ranges and LoadRange writes each one before the next is measured.
// Ranges with equal aggregates never reach `leaf` and are not counted in result.Ranges.
TNvLoadResult TNvTableSync::Load(const std::string& table, bool fromLocal) {
  TTable t = Describe(table);
  TNvDBParams* src = Side(fromLocal);
  TNvDBParams* dst = Side(!fromLocal);
  // The source is read in one view for the whole load; the destination gets
  // a new transaction for every range it writes.
  RestartSide(src);
  RestartSide(dst);
  if (OnTableBegin) OnTableBegin(this, t.Name);
  TNvLoadResult result;
  result.TableName = t.Name;
  result.KeyColumns = t.Keys;
  TPending pending, srcPending;
  auto leaf = [&](const TRange& r, const TAggregate&, const TAggregate&) {
    ++result.Ranges;
    LoadRange(t, src, dst, r, pending, srcPending, result);
  };
  // The destination first: where it has no row, the source's rows need no
  // hash (they are all written), only their count.
  auto both = [&](const TRange& r) {
    TAggregate d = Aggregate(dst, t, r);
    TAggregate s;
    if (d.Rows > 0) {
      s = Aggregate(src, t, r);
    } else {
      std::unique_ptr<TNvQuery> q(NewQuery(src, "select count(*) from " + Quote(src, t.Name) + RangeWhere(src, t, r)));
      SetRangeParams(q.get(), r);
      Exec(src, q.get());
      s.Rows = q->GetFieldByIndex(0)->GetValue().AsInt64();
      // With source rows present the counts already differ, so "?" merely stands in for a sum that
      // was not computed. With none, the destination's own sum is copied so that the two
      // aggregates compare equal and the empty range is skipped.
      s.Sum = s.Rows ? "?" : d.Sum;
      q->Close();
    }
    return fromLocal ? std::make_pair(s, d) : std::make_pair(d, s);
  };
  TAggregate a, b;
  Walk(t, leaf, both, &a, &b);
  result.SourceRows = fromLocal ? a.Rows : b.Rows;
  RestartSide(dst);
  if (OnTableEnd) OnTableEnd(this, t.Name);
  table_.clear();
  return result;
}

void TNvTableSync::LoadRange(const TTable& t, TNvDBParams* src, TNvDBParams* dst, const TRange& r, TPending& pending,
                             TPending& srcPending, TNvLoadResult& result) {
  // A range meets concurrent changes of the destination's applications (an
  // update conflict, a key inserted meanwhile): it is rolled back whole and
  // done again on a newer view.
  const int attempts = 3;
  // Each attempt counts into a new `part`, which is added to `result` only after WriteRange has
  // returned, so rows of a rolled back attempt are not counted. Only ETableSyncError leads to
  // another attempt; other exceptions pass through.
  for (int attempt = 1;; ++attempt) {
    TNvLoadResult part;
    try {
      WriteRange(t, src, dst, r, pending, srcPending, part);
    } catch (const ETableSyncError&) {
      // The connections are checked before the rollback, since repeating the range makes sense
      // only while both still stand.
      CheckLost(dst);
      CheckLost(src);
      try {
        if (dst->Transaction->GetActive()) dst->Transaction->Rollback();
        dst->Transaction->StartTransaction();
      } catch (const std::exception& e) {
        Fail(dst, e);
      }
      CheckLost(dst);
      // Rethrows the error of the third attempt. By then the range is rolled back and the
      // destination has a new transaction.
      if (attempt >= attempts) throw;
      continue;
    }
    // A range in which rows were only skipped or kept does not count as written.
    if (part.Inserted || part.Updated || part.Deleted) ++result.RangesWritten;
    result.Inserted += part.Inserted;
    result.Updated += part.Updated;
    result.Deleted += part.Deleted;
    result.PendingSkipped += part.PendingSkipped;
    result.ExtraKept += part.ExtraKept;
    for (const auto& k : part.ExtraKeys)
      if (static_cast<int>(result.ExtraKeys.size()) < KeyLimit) result.ExtraKeys.push_back(k);
    return;
  }
}


void TNvTableSync::WriteRange(const TTable& t, TNvDBParams* src, TNvDBParams* dst, const TRange& r, TPending& pending,
                              TPending& srcPending, TNvLoadResult& part) {
  // A transaction of its own, with a view that sees the destination's
  // latest changes.
  RestartSide(dst);
  pending.Loaded = false;  // looked at again in this view
  std::vector<TRow> dstRows = ReadRows(dst, t, r, false, true);
  // The destination is read first because, when it has no rows in the range, every source row is
  // missing there and no hash will be compared.
  std::vector<TRow> srcRows = ReadRows(src, t, r, true, !dstRows.empty());
  std::map<TNvKeyText, const TRow*> byKey;
  for (const auto& row : dstRows) byKey[row.Key] = &row;

  const size_t nk = t.Keys.size();
  // Shared by update and delete. For two key columns it reads: where K1 = :RPL$K1 and K2 =
  // :RPL$K2, with the quoted column names.
  std::string where;
  for (size_t i = 0; i < nk; ++i)
    where += (i ? " and " : " where ") + Quote(dst, t.Keys[i]) + " = :RPL$K" + std::to_string(i + 1);
  // Each statement is built when its first row needs it and reused for the rest of the range, with
  // only the parameters changing.
  std::unique_ptr<TNvQuery> insert, update, remove;
  auto setKey = [&](TNvQuery* q, const TNvKeyText& key) {
    for (size_t i = 0; i < nk; ++i) q->GetParam("RPL$K" + std::to_string(i + 1))->SetAsString(key[i]);
  };
  auto setValues = [&](TNvQuery* q, const TRow& row) {
    for (size_t i = 0; i < t.Values.size(); ++i) q->GetParam("RPL$V" + std::to_string(i + 1))->SetValue(row.Values[i]);
  };
  // RPL$LOCAL: rows written by the replication are never locally keyed.
  const bool mark = dst == LocalDB() ? t.LocalMark : t.RemoteMark;
  auto doInsert = [&](const TRow& row) {
    if (!insert) {
      std::string cols, vals;
      for (size_t i = 0; i < nk; ++i) {
        cols += (i ? ", " : "") + Quote(dst, t.Keys[i]);
        vals += (i ? ", " : "") + std::string(":RPL$K") + std::to_string(i + 1);
      }
      for (size_t i = 0; i < t.Values.size(); ++i) {
        cols += ", " + Quote(dst, t.Values[i]);
        vals += ", :RPL$V" + std::to_string(i + 1);
      }
      if (mark) {
        cols += ", RPL$LOCAL";
        vals += ", 'N'";
      }
      insert.reset(NewQuery(dst, "insert into " + Quote(dst, t.Name) + " (" + cols + ") values (" + vals + ")"));
    }
    setKey(insert.get(), row.Key);
    setValues(insert.get(), row);
    Exec(dst, insert.get());
    ++part.Inserted;
  };
  auto doUpdate = [&](const TRow& row) {
    if (!update) {
      std::string set;
      for (size_t i = 0; i < t.Values.size(); ++i)
        set += (i ? ", " : "") + Quote(dst, t.Values[i]) + " = :RPL$V" + std::to_string(i + 1);
      if (mark) set += std::string(set.empty() ? "" : ", ") + "RPL$LOCAL = 'N'";
      if (set.empty()) return;  // a table of key columns only: nothing to change
      update.reset(NewQuery(dst, "update " + Quote(dst, t.Name) + " set " + set + where));
    }
    setKey(update.get(), row.Key);
    setValues(update.get(), row);
    Exec(dst, update.get());
    // The row was read in this range, so an update that does not hit exactly one row means it has
    // changed since. The exception makes LoadRange roll back the range and try again.
    if (update->GetRowsAffected() != 1)
      throw ETableSyncError(t.Name + ": a row of " + SideText(dst) + " changed during the load");
    ++part.Updated;
  };
  auto doDelete = [&](const TRow& row) {
    if (!remove) remove.reset(NewQuery(dst, "delete from " + Quote(dst, t.Name) + where));
    setKey(remove.get(), row.Key);
    Exec(dst, remove.get());
    ++part.Deleted;
  };

  for (const auto& row : srcRows) {
    auto it = byKey.find(row.Key);
    const bool present = it != byKey.end();
    const bool same = present && it->second->Hash == row.Hash;
    // Erased whether equal or not, so that the map ends up holding only the rows the source lacks,
    // which the second loop handles.
    if (present) byKey.erase(it);
    // Comes before the pending check, so an equal row with a pending log row is not counted as
    // skipped.
    if (same) continue;
    // The destination changed this row and the change waits for the next
    // replication: it is not overwritten.
    if (IsPending(dst, t, pending, row.Key) || (SkipSourcePending && IsPending(src, t, srcPending, row.Key))) {
      ++part.PendingSkipped;
      continue;
    }
    if (present) doUpdate(row);
    else doInsert(row);
  }
  for (const auto& row : dstRows) {
    if (!byKey.count(row.Key)) continue;
    // A row missing on the source may be one the destination has just inserted and not yet
    // replicated; deleting it would lose that insert.
    if (IsPending(dst, t, pending, row.Key) || (SkipSourcePending && IsPending(src, t, srcPending, row.Key))) {
      ++part.PendingSkipped;
      continue;
    }
    if (DeleteExtra) {
      doDelete(row);
    } else {
      ++part.ExtraKept;
      if (static_cast<int>(part.ExtraKeys.size()) < KeyLimit) part.ExtraKeys.push_back(row.Key);
    }
  }
  insert.reset();
  update.reset();
  remove.reset();
  // Makes the whole range permanent at once. If the commit fails, the exception reaches LoadRange
  // like that of any other statement.
  CommitSide(dst);
  // The aggregates of the following ranges are then read in a new transaction that sees the rows
  // just written.
  RestartSide(dst);
}

}  // namespace replidex
