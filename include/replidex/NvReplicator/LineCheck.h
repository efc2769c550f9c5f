// What the change capture of a database can write into RPL$LOG, read from the
// texts of its generated triggers and wrappers in the catalogue, and one
// RPL$LOG row as the log loads it. A log line is acted on only when each of
// its fields is what one of these writes: the log is written through
// procedures any login may be able to call, so nothing else in it is trusted.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <replidex/NvConf/NvConfSql.h>
#include <replidex/NvReplicator/KeyText.h>

namespace replidex {

// The log call of one capture trigger: the names it logs for its table.
struct TNvCaptureCall {
  std::string table;
  std::array<std::string, confsql::kKeyColumns> pkNames;
  std::array<std::string, confsql::kKeyColumns> genNames;
  std::string refField;
  // The PRIORITY it passes; none when it passes null.
  std::optional<int> priority;
};

// What the active capture triggers of one table log, and the table's
// primary key and column types.
struct TNvTableCapture {
  bool captured = false;  // an active trigger of the table logs its changes
  // Why no line of the table is accepted, empty when lines can be.
  std::string refusal;
  // Why no line of the table that comes from this database is accepted: its
  // key columns are not its primary key.
  std::string keyRefusal;
  TNvCaptureCall call;
  // Every PRIORITY its triggers pass.
  std::vector<std::optional<int>> priorities;
  // For PK1_GEN to PK3_GEN and GEN1_VALUE to GEN3_VALUE: the templates of
  // every expression the triggers evaluate for that column, and whether one
  // of them is not of a form the check can read (then no line carrying an
  // expression there is accepted).
  std::array<std::vector<confsql::TNvGenTemplate>, 6> templates;
  std::array<bool, 6> unreadable{};
  // The types of the key columns (by position) and of the reference column.
  std::array<TNvColumnType, confsql::kKeyColumns> keyTypes{};
  TNvColumnType refType;
};

// A wrapper procedure as the catalogue holds it.
struct TNvWrapperCapture {
  bool wrapper = false;   // its text logs its own calls
  std::string procedure;  // the procedure it logs (TABLE_NAME of its lines)
  std::optional<int> priority;
  // Its input parameters, in order.
  std::vector<TNvColumnType> inputs;
};

// The log calls of a trigger text ("execute procedure RPL$generate_log (...)"),
// comments left out, with the names as the literals give them (null gives an
// empty name). A call that cannot be read is left out.
std::vector<TNvCaptureCall> CaptureCalls(const std::string& triggerSource);
// Adds to `capture` the generator expressions a trigger text evaluates.
void AddCaptureExpressions(const std::string& triggerSource, TNvTableCapture& capture);
// True when a procedure text (comments left out) is a wrapper named `base`:
// it builds the statement "EXECUTE PROCEDURE base..." and logs it through
// RPL$GENERATE_LOG with the procedure's name, its call number and a
// priority; `wrapper` receives the procedure and the priority.
bool ReadWrapper(const std::string& procedureSource, const std::string& base, TNvWrapperCapture& wrapper);
// The text without its comments ("--" to the end of the line, "/* */"),
// each replaced by a blank; literals and quoted names are kept whole.
std::string WithoutComments(const std::string& sql);
// True for the objects of the replication schema (its tables, procedures,
// generators and functions), whatever the letter case.
bool IsSchemaObject(const std::string& name);
// True for a table no line may change: the schema's and every RPL$ table.
bool IsReplicationTable(const std::string& name);

// One field of a loaded RPL$LOG row: its text, or null.
struct TNvLogValue {
  std::string text;
  bool null = true;
};

// An RPL$LOG row as the log loads it. A row with a reference value comes
// without its key values (they are blank), one without it with them.
struct TNvLogRow {
  TNvLogValue table, refField, refValue, statement, priority;
  std::array<TNvLogValue, confsql::kKeyColumns> pkName, pkValue, pkGen, genName, genValue;
};

// What the check of a row found: refused (`refusal` says why, a sentence
// that names the field and holds none of the row's values), or admitted with
// the comparison form of its table, reference value and key values, by
// which the log merges rows and sets conflicts apart.
struct TNvAdmission {
  std::string refusal;
  std::string key;
  bool Admitted() const { return refusal.empty(); }
};

// The message of a refused line: "The log line of table T was refused: why!"
// (of procedure P for a call).
std::string RefusalMessage(const std::string& table, bool procedure, const std::string& refusal);

}  // namespace replidex
