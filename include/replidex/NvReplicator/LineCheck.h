// What the change capture of a database can write into RPL$LOG, read from the
// texts of its generated triggers and wrappers in the catalogue. A log line is
// acted on only when it is one of these: the log is written through
// procedures any login may be able to call, so nothing else in it is trusted.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <replidex/NvConf/NvConfSql.h>

namespace replidex {

// The log call of one capture trigger: the names it logs for its table.
struct TNvCaptureCall {
  std::string table;
  std::array<std::string, confsql::kKeyColumns> pkNames;
  std::array<std::string, confsql::kKeyColumns> genNames;
  std::string refField;
};

// What the capture triggers of one table log, and the table's primary key.
struct TNvTableCapture {
  bool captured = false;  // the table has triggers that log its changes
  // Why no line of the table is accepted, empty when lines can be.
  std::string refusal;
  TNvCaptureCall call;
  // For PK1_GEN to PK3_GEN and GEN1_VALUE to GEN3_VALUE: the templates of
  // every expression the triggers evaluate for that column, and whether one
  // of them is not of a form the check can read (then no line carrying an
  // expression there is accepted).
  std::array<std::vector<confsql::TNvGenTemplate>, 6> templates;
  std::array<bool, 6> unreadable{};
};

// A wrapper procedure as the catalogue holds it.
struct TNvWrapperCapture {
  bool wrapper = false;   // its text logs its own calls
  std::string procedure;  // the procedure it logs (TABLE_NAME of its lines)
  int inputs = 0;         // its input parameters
};

// The log calls of a trigger text ("execute procedure RPL$generate_log (...)"),
// with the names as the literals give them (null gives an empty name). A call
// that cannot be read is left out.
std::vector<TNvCaptureCall> CaptureCalls(const std::string& triggerSource);
// Adds to `capture` the generator expressions a trigger text evaluates.
void AddCaptureExpressions(const std::string& triggerSource, TNvTableCapture& capture);
// True when a procedure text is a wrapper named `base` that logs `procedure`:
// it builds the statement "EXECUTE PROCEDURE base..." and logs it under
// the procedure's name.
bool IsWrapperOf(const std::string& procedureSource, const std::string& base, std::string& procedure);
// True for the objects of the replication schema (its tables, procedures,
// generators and functions), whatever the letter case.
bool IsSchemaObject(const std::string& name);
// True for a table no line may change: the schema's and every RPL$ table.
bool IsReplicationTable(const std::string& name);

}  // namespace replidex
