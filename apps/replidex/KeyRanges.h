// Keys that an application's own triggers take from generators. Each
// database has its own generator, so the two sides make the same keys unless
// each draws from a range of its own. `replidex keys` shows and sets the
// ranges (kept in the tables list: KEY_GENERATOR, LOCAL_KEYS, REMOTE_KEYS),
// and `status` checks them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FbEnv.h"

namespace replidex {
class TNvTables;
}

namespace replidex::cli {

struct TKeyRange {
  int64_t lo = 0, hi = 0;
  bool Contains(int64_t v) const { return v >= lo && v <= hi; }
  bool Overlaps(const TKeyRange& o) const { return lo <= o.hi && o.lo <= hi; }
  std::string Text() const { return std::to_string(lo) + "-" + std::to_string(hi); }
};
// "FROM-TO" (FROM not above TO, both 0 or more); nothing otherwise.
std::optional<TKeyRange> ParseKeyRange(const std::string& text);

// A key column of a replicated table that a trigger fills from a generator.
struct TKeySource {
  std::string table, column, generator;
  std::string trigger[2];                // on the local and on the remote side; empty: none there
  std::optional<int64_t> value[2];       // the generator's current value on each side
  std::optional<int64_t> largestKey[2];  // the largest key of the table on each side
  int64_t typeMax = INT64_MAX;           // the largest value the key column holds
  std::optional<TKeyRange> range[2];     // from the tables list
  bool OnBothSides() const { return !trigger[0].empty() && !trigger[1].empty(); }
};

// The key triggers of the tables with capture triggers, found on the sides
// given (nullptr: not read), with the generators' values and the ranges of
// `list`. A value a login may not read stays unknown.
std::vector<TKeySource> FindKeySources(TDbSession* local, TDbSession* remote, TNvTables* list);

// What is wrong with one source: empty when its ranges keep the two sides'
// keys apart. `code` is "keys_collide" (no ranges) or "key_range".
struct TKeyProblem {
  std::string code, message;
};
// `command` is how the tool is called ("replidex --config FILE").
std::optional<TKeyProblem> CheckKeySource(const TKeySource& s, const std::string& command = "replidex");

// Ranges that would keep the sides apart from here on: above every key and
// generator value of both sides, the rest of the column's values halved.
std::pair<TKeyRange, TKeyRange> SuggestRanges(const TKeySource& s);

}  // namespace replidex::cli
