// Array columns written and read with the Firebird client itself, on a
// connection of its own (not through the provider): what an application of
// its own puts into an array, and what it finds there.
//
//   TArrayColumn col{"JOB", "LANGUAGE_REQ", 'V', 15, {{1, 5}}};
//   WriteArray(db, "APP", "update JOB set LANGUAGE_REQ = ? where ...", col, {"English", "French", "", "", ""});
//   ReadArray(db, "SYSDBA", "select LANGUAGE_REQ from JOB where ...", col)  // the elements, or nullopt for null
//
// Element kinds and their texts: 'V' VARCHAR(length) and 'C' CHAR(length)
// (the bytes as they are), 'S' SMALLINT, 'I' INTEGER and 'B' BIGINT (the
// stored integer of the column's scale), 'D' DOUBLE PRECISION (shortest), 'A' DATE
// (YYYY-MM-DD), 'T' TIMESTAMP (YYYY-MM-DD HH:MM:SS), 'L' BOOLEAN (1 or 0).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace replidex::testing {

struct TArrayColumn {
  std::string relation, field;
  char kind = 'V';
  unsigned length = 0;                      // bytes of a text element
  std::vector<std::pair<int, int>> bounds;  // lower and upper of each dimension
  int scale = 0;                            // of 'S', 'I' and 'B' (NUMERIC(9,2): -2)
};

// Puts `elements` (row-major, the last subscript first) into a new array and
// runs `sql`, whose one parameter takes its id (null when `elements` is
// empty), then commits. Throws std::runtime_error with the server's message.
void WriteArray(const std::string& db, const std::string& user, const std::string& sql, const TArrayColumn& column,
                const std::vector<std::string>& elements, const std::string& charset = "NONE");
// The elements of the array in the first column of the first row of `sql`.
std::optional<std::vector<std::string>> ReadArray(const std::string& db, const std::string& user,
                                                  const std::string& sql, const TArrayColumn& column,
                                                  const std::string& charset = "NONE");

}  // namespace replidex::testing
