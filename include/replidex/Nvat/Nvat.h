// Shared vocabulary: commit policy, log line state, event types, SQL literal
// formatting and plain text replacement.
#pragma once

#include <functional>
#include <string>

#include <replidex/Platform/Component.h>
#include <replidex/Platform/Exceptions.h>
#include <replidex/Platform/FieldTypes.h>
#include <replidex/Platform/Strings.h>
#include <replidex/Platform/Variant.h>

namespace replidex {

class TNVDatabase;

// What is done with the open transactions (the ordinal is stored).
enum TNvCommitType : int { ctNone = 0, ctCommit = 1, ctRetaining = 2 };

// Replication state of one loaded log line (stored as its ordinal).
// lsSame: changed on both sides to the same row (or deleted on both): nothing
// to replicate, the log rows of both sides are dropped. lsRefused: a line no
// capture writes (its rows are left in the log, marked, and never acted on).
enum TNvLogState : int { lsNone = 0, lsOk = 1, lsError = 2, lsConflict = 3, lsSame = 4, lsRefused = 5 };

// Events are bound callbacks; an empty function is an unassigned event.
using TNvNotifyEvent = std::function<void(TObject* Sender)>;
using TNvErrorEvent = std::function<void(TObject* Sender, const Exception& e, bool& CanContinue)>;
using TNvExceptionEvent = std::function<void(TObject* Sender, const Exception& e)>;
using TNvNameEvent = std::function<void(TObject* Sender, std::string Name)>;
using TNvOperationEvent = std::function<void(TObject* Sender, bool& Handled)>;
using TNvGetFieldsEvent = std::function<void(TObject* Sender, std::string Table, TStringList& Fields)>;
using TNvLostConnectEvent = std::function<void(TObject* Sender, TNVDatabase* Database)>;

// The SQL literal for a value of the given field type: "null" for a null or
// blank value, quoted text for strings, dates and times, the plain text form
// otherwise. Raises EConvertError when a date or time type gets a value that
// is not a date-time.
std::string SQLFormatValue(const Variant& Value, TFieldType DataType);

// The text with every occurrence of the pattern replaced, left to right,
// without searching the replacements again. An empty pattern changes nothing.
std::string ReplaceString(const std::string& Text, const std::string& Pattern, const std::string& Replacement);

// Places the replicator, the configuration component, the storage, its lists
// and the procedure parameters on the "Replidex" page of the component catalogue.
void Register();

// The version of the library, "major.minor.patch".
std::string Version();

// The session variable that the replicator and the table sync set on every
// connection they open (RDB$SET_CONTEXT('USER_SESSION', 'REPLIDEX', ...)), so
// that an application's trigger can tell the changes they write from the
// application's own:
//   IF (RDB$GET_CONTEXT('USER_SESSION', 'REPLIDEX') IS NULL) THEN ...
// Its value says which: kReplicationSessionSync or kReplicationSessionLoad.
inline constexpr const char* kReplicationSessionVariable = "REPLIDEX";
inline constexpr const char* kReplicationSessionSync = "SYNC";
inline constexpr const char* kReplicationSessionLoad = "LOAD";
// The statement that sets it to `value`.
std::string ReplicationSessionSQL(const std::string& value);
// The call that sets it, for a statement of its own (PSQL or a select list).
std::string ReplicationSessionCall(const std::string& value);

}  // namespace replidex
