// What the source of a trigger or a stored procedure does beyond computing
// values, as far as its text tells: the tables it writes, the procedures it
// calls, the exceptions and generators it uses, the key columns it fills
// from a generator, and what else reaches outside the row it works on. Pure
// text reading, for the checks that prepare a database: nothing runs.
#pragma once

#include <map>
#include <set>
#include <string>

namespace replidex::psql {

struct TPsqlEffects {
  // Tables written, each with the statements that write it (INSERT, UPDATE,
  // DELETE; MERGE and UPDATE OR INSERT count as INSERT and UPDATE, MERGE
  // also as DELETE). Names as the catalogue holds them: plain names in upper
  // case, quoted ones as written.
  std::map<std::string, std::set<std::string>> writes;
  // Procedures called: EXECUTE PROCEDURE P, and P of SELECT ... FROM P(...).
  std::set<std::string> calls;
  std::set<std::string> exceptions;  // EXCEPTION E (raised or caught)
  std::set<std::string> generators;  // GEN_ID(G, ...), NEXT VALUE FOR G
  // NEW.C = GEN_ID(G, ...) or NEXT VALUE FOR G: C and its generator.
  std::map<std::string, std::string> keysFromGenerators;
  // Columns given a value by an assignment NEW.C = ... (a trigger before the
  // change), those above included.
  std::set<std::string> assignsNew;
  bool executesStatements = false;  // EXECUTE STATEMENT: anything may happen
  bool postsEvents = false;         // POST_EVENT
  bool suspends = false;            // SUSPEND: a selectable procedure
  // Tests RDB$GET_CONTEXT('USER_SESSION', 'REPLIDEX'), the variable the
  // replication sets on its connections.
  bool testsReplication = false;

  // Whether it writes anything or may (EXECUTE STATEMENT).
  bool Writes() const { return !writes.empty() || executesStatements; }
};

TPsqlEffects ScanPsql(const std::string& source);

}  // namespace replidex::psql
