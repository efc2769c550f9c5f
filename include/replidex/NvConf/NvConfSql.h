// Statement texts of the replication schema, the change-capture triggers and
// the procedure-call wrappers. Pure text building: nothing here touches a
// database. TNvConfig feeds these from its lists and the catalogue.
//
// A statement is a list of lines (one entry per line); a script part is a
// list of statements.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace replidex {

using TNvStatement = std::vector<std::string>;
using TNvStatements = std::vector<TNvStatement>;

namespace confsql {

// SUPERSCRIPT TWO (Windows-1252 byte 0xB2), the quote marker of RPL$QUOTE_STR.
inline constexpr const char* kSup2 = "\xB2";
// SECTION SIGN (Windows-1252 byte 0xA7), the default statement terminator.
inline constexpr const char* kSection = "\xA7";

// The section sign in a connection character set: two bytes in UTF8 (and
// UNICODE_FSS), the Windows-1252 byte in the others.
std::string SectionSign(const std::string& charset);
// Whether a character set takes more than one byte for some characters
// (UTF8, UNICODE_FSS and the Asian sets).
bool MultiByteCharSet(const std::string& charset);
// The marker ² ' ² (or ² alone) as an SQL literal of ASCII alone, for a
// database of that default character set: its bytes in hex with the
// character set they are in (_UTF8 x'C2B227C2B2' where a character may take
// several bytes, _NONE x'B227B2' where the marker is the Windows-1252 bytes).
// Unlike '²''²' it is valid in the text of any connection character set,
// and it needs no character set beyond the engine's own.
std::string MarkerSql(const std::string& databaseCharset, bool whole = true);

// The key columns (PK1..PK3) and generated values (GEN1..GEN3) a list row
// and a log line name at most.
inline constexpr int kKeyColumns = 3;
// The PRIORITY of a list row that has none.
inline constexpr int kNoPriority = -1;
// The longest name the catalogue keeps.
inline constexpr size_t kMaxNameLength = 31;

// The catalogue's type codes (RDB$FIELD_TYPE) of the parameter types a
// wrapper procedure takes.
enum TNvCatalogueType : int {
  ctSmallint = 7,
  ctInteger = 8,
  ctQuad = 9,
  ctFloat = 10,
  ctDate = 12,  // a dialect 3 DATE: the day only
  ctTime = 13,
  ctChar = 14,
  ctDouble = 27,
  ctTimestamp = 35,  // also a dialect 1 DATE
  ctVarchar = 37,
  ctCString = 40,
};

// The text as an SQL string literal: single quotes, inner quotes doubled.
std::string SQLString(const std::string& text);

// "RPL$" + name, cut to 29 characters (kMaxNameLength less the triggers'
// "_I", "_U" and "_D"): the stem of the generated names.
std::string BaseNameFor(const std::string& name);
// "GEN_" + the first 27 characters of a wrapper's base name.
std::string WrapperGeneratorName(const std::string& baseName);

// Every "new." becomes "old." (exact case, left to right).
std::string ConvertToOldGen(const std::string& text);
// "'GEN_ID(" + trimmed name + ", " + increment + ")'".
std::string GetGenerator(const std::string& name, int increment);
// SQL type text for a catalogue field type code; empty for types without one.
std::string GetDataType(int fieldType, int length);
// The value for an SQL text: text-like types (exactly DATE, TIME, TIMESTAMP,
// or containing CHAR, case-sensitive) are quoted, as a literal or between the
// markers RPL$QUOTE_STR understands ('²''²' || value || '²''²', the marker
// in Windows-1252 bytes); anything else is returned unchanged.
std::string QuoteSQLData(const std::string& value, const std::string& dataType, bool marked);
// The PSQL expression that gives the argument `name` (a parameter, ":X") as
// the SQL literal a replayed statement takes: a text with its quotes
// doubled between quotes, a date or time between quotes, a number as it
// is, NULL as null. It neither reads nor writes a marker, so no value can
// change how it is quoted.
std::string QuoteArgument(const std::string& name, const std::string& dataType);
// The PSQL statements that set `variable` to a text of the floating
// argument `name` (a parameter, ":X", of `dataType`, DOUBLE PRECISION or
// FLOAT) that a replayed statement reads as the same value: the engine's
// own text where the engine reads it back as the value, else
// "M * power(2e0, Q)", its mantissa M and exponent Q as integers (M from
// 2^52 to 2^53 - 1, or below 2^52 at Q = -1074); NULL as null. The
// engine's text has 16 digits, not always enough for a double, and its
// reading of a decimal text can be one unit off in the last place. Uses
// the variables RPL$M, RPL$H (DOUBLE PRECISION), RPL$Q and RPL$E (INTEGER).
std::vector<std::string> FloatArgumentText(const std::string& name, const std::string& variable,
                                           const std::string& dataType);
// True for the declared types FloatArgumentText writes.
bool IsFloatingType(const std::string& dataType);

// ----- Replication schema -------------------------------------------------

// The functions RPL$QUOTE_STR measures and cuts its text with.
enum class TNvStringFunctions : int {
  // STRLEN and SUBSTR of the server's ib_udf library, declared with the
  // schema. The server must allow UDFs (UdfAccess = Restrict UDF).
  UDF = 0,
  // The engine's own CHAR_LENGTH and SUBSTRING (Firebird 2.1 and newer): no
  // external function is declared, so a stock server runs it as it is.
  BuiltIn,
};

// How the schema statements are written for the connected server.
struct TNvSchemaOptions {
  // SQL dialect of the connection: 3 quotes ENTRY_POINT/MODULE_NAME with
  // single quotes, where double quotes name identifiers.
  int dialect = 1;
  // Servers that keep privileges on functions and generators (engine 3 and
  // newer) need them granted to PUBLIC after the declaration.
  bool objectGrants = false;
  TNvStringFunctions stringFunctions = TNvStringFunctions::UDF;
  // The restricted form: nothing is granted to PUBLIC. The procedures get
  // what they use (RPL$GENERATE_LOG inserts into RPL$LOG and reads
  // RPL$USERS, RPL$QUOTE_STR calls the two functions); the triggers and
  // wrappers get the two procedures (TriggerStatements, WrapperStatements);
  // RPL$LOG and RPL$CONFLICTS are granted to the replication logins one by
  // one (UserGrantStatements). Without it the statements grant everything to
  // PUBLIC, as they always did.
  bool restrictedGrants = false;
  // The database's default character set: how the built-in form spells its
  // marker (MarkerSql).
  std::string databaseCharset = "";
};

// The nine schema objects, in the order they are checked and created.
enum class TNvSchemaObject : int {
  Strlen = 0,
  Substr,
  GenLog,
  GenConflicts,
  TableLog,
  TableConflicts,
  TableUsers,
  ProcGenerateLog,
  ProcQuoteStr,
};
inline constexpr int kSchemaObjectCount = 9;

// Name of the object as the catalogue knows it ("STRLEN", "RPL$LOG", ...).
std::string SchemaObjectName(TNvSchemaObject object);
// Whether the object belongs to the schema written with these options: the
// two external functions do not in the built-in form.
bool SchemaObjectNeeded(TNvSchemaObject object, const TNvSchemaOptions& options);
// The statements that create one object, grants included; none for an object
// the options do not need.
TNvStatements SchemaObjectStatements(TNvSchemaObject object, const TNvSchemaOptions& options);

// ----- Change-capture triggers ----------------------------------------------

// The list columns a table's capture is written from. An empty text means
// "not set"; no priority means none (kNoPriority in the list).
struct TNvTriggerSource {
  std::string tableName;
  std::string baseName;
  std::array<std::string, kKeyColumns> pkName;
  std::array<std::string, kKeyColumns> pkGen;
  std::array<std::string, kKeyColumns> genName;
  std::array<std::string, kKeyColumns> genValue;
  std::string refField;
  std::optional<int> priority;
};

// The RPL$LOCAL column and the insert, update and delete triggers; with
// `restrictedGrants`, followed by the grants of RPL$GENERATE_LOG and
// RPL$QUOTE_STR to each of the three triggers.
TNvStatements TriggerStatements(const TNvTriggerSource& source, bool restrictedGrants = false);
// Drops the three triggers and the RPL$LOCAL column.
TNvStatements RemoveTriggerStatements(const std::string& tableName, const std::string& baseName);

// ----- Procedure-call wrappers ----------------------------------------------

struct TNvProcParam {
  TNvProcParam() = default;
  TNvProcParam(std::string paramName, int type, int length)
      : name(std::move(paramName)), fieldType(type), fieldLength(length) {}
  std::string name;
  int fieldType = 0;
  int fieldLength = 0;
  // The rest of the declared type, as the catalogue keeps it (0 and empty:
  // not known).
  int subType = 0;
  int scale = 0;
  int precision = 0;
  int charLength = 0;
  std::string charSet;
};

// The type of a parameter as its procedure declares it: SMALLINT, INTEGER
// and BIGINT (NUMERIC(p, s) and DECIMAL(p, s) where the sub-type or the
// scale says so), FLOAT, DOUBLE PRECISION, DATE, TIME, TIMESTAMP, BOOLEAN,
// CHAR(n) and VARCHAR(n) in characters with their character set (left out
// when NONE). Raises an Exception naming the parameter and the type's SQL
// name for a type that a wrapper cannot log as a literal (blobs, arrays,
// QUAD).
std::string DeclaredParamType(const std::string& procedure, const TNvProcParam& param);

struct TNvWrapperOptions {
  // Grant USAGE on the wrapper's call-counter generator to PUBLIC (to the
  // wrapper alone in the restricted form).
  bool objectGrants = false;
  // After the wrapper: the grants of RPL$GENERATE_LOG, RPL$QUOTE_STR and the
  // wrapped procedure to the wrapper, so that a caller needs nothing but the
  // right to call the wrapper.
  bool restrictedGrants = false;
  // The wrapper quotes each argument itself (QuoteArgument, with the
  // engine's REPLACE of Firebird 2.1 and newer). Without it the arguments go
  // between markers through RPL$QUOTE_STR, the form of servers that lack
  // REPLACE, where an argument holding the marker changes its own quoting.
  bool selfQuoting = true;
  // A selectable procedure with outputs gets a selectable wrapper, which
  // logs the call and then passes on every row (FOR SELECT ... DO SUSPEND).
  bool selectable = false;
};

// The call-counter generator (and its grant) and the wrapper procedure of
// `procedure`, named `baseName`, with the given input parameters. A
// parameter whose type has no type text raises an Exception naming it.
// A procedure without input parameters gets a wrapper without parameter
// list that calls it and logs "EXECUTE PROCEDURE " + baseName. A procedure
// with output parameters gets a wrapper that returns them (RETURNS ... and
// RETURNING_VALUES), which PSQL needs to call it at all.
TNvStatements WrapperStatements(const std::string& procedure, const std::string& baseName, int priority,
                                const std::vector<TNvProcParam>& inputs, const std::vector<TNvProcParam>& outputs,
                                const TNvWrapperOptions& options);
// The grants that let a replication login read and change RPL$LOG and
// RPL$CONFLICTS (and number conflicts) and read RPL$USERS, or their
// revocation. The login must
// be a plain identifier (an Exception otherwise).
TNvStatements UserGrantStatements(const std::string& login, bool objectGrants, bool revoke);

// "DROP PROCEDURE " + base and "DROP GENERATOR GEN_" + first 27 of base.
TNvStatements RemoveWrapperStatements(const std::string& baseName);

// One argument of a procedure-form key generator: the value the user typed
// and the parameter's type.
struct TNvProcGenArg {
  std::string value;
  int fieldType = 0;
  int fieldLength = 0;
};

// The procedure form of a key-generator expression. Values naming a column
// of the table (case-insensitive, in `columns`) are taken from the new row.
// Text values go between markers: `marker` is their SQL (MarkerSql of the
// database), '²''²' when empty.
std::string ProcGenerator(const std::string& procedure, const std::vector<TNvProcGenArg>& args,
                          const std::string& column, const std::vector<std::string>& columns,
                          const std::string& marker = "");

// ----- Generator expressions --------------------------------------------------

// What a configured generator expression can log, after RPL$QUOTE_STR: fixed
// text, and the places where a value of the changed row goes, either as one
// quoted literal (a marked value) or as one number.
struct TNvGenPart {
  enum Kind { Text, Literal, Number } kind = Text;
  std::string text;  // for Text
};
using TNvGenTemplate = std::vector<TNvGenPart>;

// The template of a configured generator expression (a PKn_GEN or GENn_VALUE
// of the tables list, or the expression a trigger evaluates), or nothing when
// the text is not of a form the library writes: string literals, numbers and
// new./old. column references joined by ||, whose logged text is
// GEN_ID(generator, increment) or (SELECT column FROM procedure(arguments))
// with one or more literal arguments. Generators and procedures of the
// replication itself (RPL$..., GEN_RPL$...) are refused.
std::optional<TNvGenTemplate> GeneratorTemplate(const std::string& configured);
// True when GeneratorTemplate accepts the text: the check of a list value
// before it goes into trigger DDL.
bool IsGeneratorExpression(const std::string& configured);
// True when the logged text (blanks around it ignored) is one that the
// template produces.
bool MatchesGeneratorTemplate(const TNvGenTemplate& tmpl, const std::string& logged);

}  // namespace confsql
}  // namespace replidex
