#include <replidex/NvConf/NvConfSql.h>

#include <replidex/Nvat/Nvat.h>
#include <replidex/Platform/Exceptions.h>
#include <replidex/Platform/SqlLex.h>
#include <replidex/Platform/Variant.h>

namespace replidex::confsql {

namespace {

const std::string kSup(kSup2);
// '²''²' : the SQL literal of the marker ² ' ².
const std::string kMarkerLiteral = "'" + kSup + "''" + kSup + "'";

// Tests one text but returns another, so a caller can pass "new." + k even when k is empty: the
// useless "new." is dropped and the SQL keyword null takes its place. This keeps the positional
// arguments of the generated calls aligned.
std::string PieceOrNull(const std::string& text, const std::string& value) {
  return text.empty() ? std::string("null") : value;
}

}  // namespace

std::string SectionSign(const std::string& charset) {
  const std::string cs = UpperCase(Trim(charset));
  return cs == "UTF8" || cs == "UTF-8" || cs == "UNICODE_FSS" ? "\xC2\xA7" : kSection;
}

bool MultiByteCharSet(const std::string& charset) {
  static const char* const sets[] = {"UTF8",  "UTF-8",   "UNICODE_FSS", "SJIS_0208", "EUCJ_0208", "KSC_5601",
                                     "BIG_5", "GB_2312", "GBK",         "CP943C",    "GB18030"};
  const std::string cs = UpperCase(Trim(charset));
  for (const char* s : sets)
    if (cs == s) return true;
  return false;
}

std::string MarkerSql(const std::string& databaseCharset, bool whole) {
  if (MultiByteCharSet(databaseCharset)) return whole ? "_UTF8 x'C2B227C2B2'" : "_UTF8 x'C2B2'";
  return whole ? "_NONE x'B227B2'" : "_NONE x'B2'";
}

// Doubles the quotes inside the text and adds the outer ones: O'N becomes 'O''N', and an empty
// text becomes ''.
std::string SQLString(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string BaseNameFor(const std::string& name) {
  constexpr size_t kTriggerSuffix = 2;  // "_I", "_U", "_D"
  return ("RPL$" + name).substr(0, kMaxNameLength - kTriggerSuffix);
}

std::string WrapperGeneratorName(const std::string& baseName) {
  const std::string prefix = "GEN_";
  return prefix + baseName.substr(0, kMaxNameLength - prefix.size());
}

// Turns an expression on the new row into the same one on the old row, as a plain text replacement
// without parsing: new.ID becomes old.ID. A text without a row reference, such as a GEN_ID
// literal, comes back unchanged.
std::string ConvertToOldGen(const std::string& text) { return ReplaceString(text, "new.", "old."); }

// The result carries its own SQL quotes, so the trigger logs the call as text and does not draw a
// number from the generator. For GEN_CUST and 1 it is 'GEN_ID(GEN_CUST, 1)'.
std::string GetGenerator(const std::string& name, int increment) {
  return "'GEN_ID(" + Trim(name) + ", " + std::to_string(increment) + ")'";
}

std::string GetDataType(int fieldType, int length) {
  switch (fieldType) {
    case ctSmallint:
    case ctInteger:
    case ctQuad: return "INTEGER";
    case ctFloat: return "FLOAT";
    case ctDate: return "DATE";
    case ctTime: return "TIME";
    case ctChar: return "CHAR(" + std::to_string(length) + ")";
    case ctDouble: return "DOUBLE PRECISION";
    case ctTimestamp: return "TIMESTAMP";
    case ctVarchar:
    case ctCString: return "VARCHAR(" + std::to_string(length) + ")";
    default: return "";
  }
}

namespace {
bool IsTextLike(const std::string& dataType) {
  return dataType == "DATE" || dataType == "TIME" || dataType == "TIMESTAMP" ||
         dataType.find("CHAR") != std::string::npos;
}
}  // namespace

// With marked set, the result is an SQL expression that puts the marker on both sides of the
// value. RPL$QUOTE_STR later turns each marker into one quote and doubles the quotes of the value
// itself, so O'N is logged as 'O''N'. Plain quotes could not be told apart from those in the
// value. Without marked, the value is wrapped as it stands and its inner quotes are not doubled.
std::string QuoteSQLData(const std::string& value, const std::string& dataType, bool marked) {
  if (!IsTextLike(dataType)) return value;
  if (marked) return kMarkerLiteral + " || " + value + " || " + kMarkerLiteral;
  return "'" + value + "'";
}

std::string QuoteArgument(const std::string& name, const std::string& dataType) {
  if (dataType.find("CHAR") != std::string::npos)
    return "coalesce('''' || replace(" + name + ", '''', '''''') || '''', 'null')";
  if (IsTextLike(dataType)) return "coalesce('''' || " + name + " || '''', 'null')";
  return "coalesce('' || " + name + ", 'null')";
}

bool IsFloatingType(const std::string& dataType) { return dataType == "DOUBLE PRECISION" || dataType == "FLOAT"; }

std::vector<std::string> FloatArgumentText(const std::string& name, const std::string& variable,
                                           const std::string& dataType) {
  const std::string& x = name;
  const std::string& v = variable;
  // The engine's own text where it reads back as the value (most values a
  // person types); otherwise Q is estimated from the logarithm and set
  // exactly by divisions by powers of two (which are exact), and M, an
  // integer below 2^53, is written as two INTEGER halves of 8 decimal
  // digits: dialect 1 has no BIGINT, and the engine rounds a double to an
  // integer by adding 0.5, which is not exact from 2^52 up.
  return {"  " + v + " = 'null';",
          "  IF (" + x + " IS NOT NULL) THEN",
          "  BEGIN",
          "    " + v + " = '' || " + x + ";",
          "    RPL$E = 1;",
          "    BEGIN",
          "      IF (CAST(" + v + " AS " + dataType + ") = " + x + ") THEN RPL$E = 0;",
          "      WHEN ANY DO RPL$E = 1;",
          "    END",
          "    IF (RPL$E = 1) THEN",
          "    BEGIN",
          "      RPL$Q = FLOOR(LN(ABS(" + x + ")) / LN(2)) - 52;",
          "      IF (RPL$Q < -1074) THEN RPL$Q = -1074;",
          "      WHILE (ABS(" + x + ") / POWER(2e0, RPL$Q) >= 9007199254740992e0) DO RPL$Q = RPL$Q + 1;",
          "      WHILE (RPL$Q > -1074 AND ABS(" + x + ") / POWER(2e0, RPL$Q) < 4503599627370496e0) DO",
          "        RPL$Q = RPL$Q - 1;",
          "      RPL$M = ABS(" + x + ") / POWER(2e0, RPL$Q);",
          "      RPL$H = FLOOR(RPL$M / 100000000e0);",
          "      IF (RPL$M - RPL$H * 100000000e0 < 0) THEN RPL$H = RPL$H - 1;",
          "      IF (RPL$M - RPL$H * 100000000e0 >= 100000000e0) THEN RPL$H = RPL$H + 1;",
          "      " + v + " = LPAD(CAST(RPL$M - RPL$H * 100000000e0 AS INTEGER), 8, '0');",
          "      IF (RPL$H > 0) THEN " + v + " = CAST(RPL$H AS INTEGER) || " + v + ";",
          "      ELSE " + v + " = CAST(RPL$M AS INTEGER);",
          "      IF (" + x + " < 0) THEN " + v + " = '-' || " + v + ";",
          "      " + v + " = " + v + " || ' * power(2e0, ' || RPL$Q || ')';",
          "    END",
          "  END"};
}

// ----- Replication schema -------------------------------------------------

std::string SchemaObjectName(TNvSchemaObject object) {
  switch (object) {
    case TNvSchemaObject::Strlen: return "STRLEN";
    case TNvSchemaObject::Substr: return "SUBSTR";
    case TNvSchemaObject::GenLog: return "GEN_RPL$LOG";
    case TNvSchemaObject::GenConflicts: return "GEN_RPL$CONFLICTS";
    case TNvSchemaObject::TableLog: return "RPL$LOG";
    case TNvSchemaObject::TableConflicts: return "RPL$CONFLICTS";
    case TNvSchemaObject::TableUsers: return "RPL$USERS";
    case TNvSchemaObject::ProcGenerateLog: return "RPL$GENERATE_LOG";
    case TNvSchemaObject::ProcQuoteStr: return "RPL$QUOTE_STR";
  }
  return "";
}

namespace {

// The ENTRY_POINT / MODULE_NAME line. Dialect 1 reads double-quoted texts as
// strings; dialect 3 reads them as identifiers and needs single quotes.
std::string EntryPointLine(const std::string& entry, int dialect) {
  const char q = dialect >= 3 ? '\'' : '"';
  return std::string("ENTRY_POINT ") + q + entry + q + "  MODULE_NAME " + q + "ib_udf" + q;
}

TNvStatement CreateLogTable() {
  return {"CREATE TABLE RPL$LOG (",          "  CODE INTEGER NOT NULL,",   "  LOGIN VARCHAR(50),",
          "  OPERATION_DATE DATE,",          "  TABLE_NAME VARCHAR(100),", "  PK1_NAME VARCHAR(50),",
          "  PK1_VALUE VARCHAR(50),",        "  PK1_GEN VARCHAR(500),",    "  PK2_NAME VARCHAR(50),",
          "  PK2_VALUE VARCHAR(50),",        "  PK2_GEN VARCHAR(500),",    "  PK3_NAME VARCHAR(50),",
          "  PK3_VALUE VARCHAR(50),",        "  PK3_GEN VARCHAR(500),",    "  GEN1_NAME VARCHAR(50),",
          "  GEN2_NAME VARCHAR(50),",        "  GEN3_NAME VARCHAR(50),",   "  GEN1_VALUE VARCHAR(500),",
          "  GEN2_VALUE VARCHAR(500),",      "  GEN3_VALUE VARCHAR(500),", "  REF_FIELD VARCHAR(50),",
          "  REF_VALUE VARCHAR(50),",        "  PRIORITY INTEGER,",        "  PROCEDURE_STATEMENT VARCHAR(200),",
          "  CONFLICT CHAR(1) DEFAULT 'N',", "  PRIMARY KEY (CODE)",       ")"};
}

TNvStatement CreateConflictsTable() {
  return {"CREATE TABLE RPL$CONFLICTS (", "  CODE INTEGER NOT NULL,",
          "  USER1 VARCHAR(50),",         "  USER2 VARCHAR(50),",
          "  CONFLICT_DATE DATE,",        "  TABLE_NAME VARCHAR(100),",
          "  PK1_VALUE VARCHAR(50),",     "  PK2_VALUE VARCHAR(50),",
          "  PK3_VALUE VARCHAR(50),",     "  REF_VALUE VARCHAR(50),",
          "  CHOSEN_USER VARCHAR(50),",   "  RPL$LOCAL CHAR(1) DEFAULT 'N',",
          "  PRIMARY KEY (CODE)",         ")"};
}

// LOGIN is the primary key, so RPL$GENERATE_LOG, which loops over this table, writes at most one
// line per login for a change.
TNvStatement CreateUsersTable() {
  return {"CREATE TABLE RPL$USERS (", "  LOGIN VARCHAR(50) NOT NULL,", "  LIBELLE VARCHAR(50),",
          "  PRIMARY KEY (LOGIN)", ")"};
}

// The procedure writes one log line for each login in RPL$USERS except the current user, so nobody
// receives their own change back. With logins A, B and C, a change by A gives two lines, for B and
// C, each with its own CODE. If no other login is registered, nothing is logged. Callers pass the
// 20 parameters by position, so their order is shared with NewRowCall, OldRowCall and
// WrapperStatements.
TNvStatement CreateGenerateLog() {
  return {"CREATE PROCEDURE RPL$GENERATE_LOG",
          "(",
          "  TABLE_NAME VARCHAR(100),",
          "  PK1_NAME VARCHAR(50),",
          "  PK1_VALUE VARCHAR(50),",
          "  PK1_GEN VARCHAR(500),",
          "  PK2_NAME VARCHAR(50),",
          "  PK2_VALUE VARCHAR(50),",
          "  PK2_GEN VARCHAR(500),",
          "  PK3_NAME VARCHAR(50),",
          "  PK3_VALUE VARCHAR(50),",
          "  PK3_GEN VARCHAR(500),",
          "  GEN1_NAME VARCHAR(50),",
          "  GEN1_VALUE VARCHAR(500),",
          "  GEN2_NAME VARCHAR(50),",
          "  GEN2_VALUE VARCHAR(500),",
          "  GEN3_NAME VARCHAR(50),",
          "  GEN3_VALUE VARCHAR(500),",
          "  REF_FIELD VARCHAR(50),",
          "  REF_VALUE VARCHAR(50),",
          "  PRIORITY INTEGER,",
          "  PROCEDURE_STATEMENT VARCHAR(200)",
          ")",
          "AS",
          "declare variable user_login varchar(50);",
          "begin",
          "  for select login from RPL$users where (login <> USER) into :user_login do",
          "  begin",
          "    insert into RPL$log (code, login, operation_date, table_name, pk1_name, pk1_value,",
          "      pk1_gen, pk2_name, pk2_value, pk2_gen, pk3_name, pk3_value, pk3_gen, gen1_name, ",
          "      gen1_value, gen2_name, gen2_value, gen3_name, gen3_value, ref_field, ref_value, priority, "
          "procedure_statement)",
          "    values (gen_id(gen_RPL$log, 1), :user_login, 'now', :table_name, :pk1_name, :pk1_value, :pk1_gen,",
          "      :pk2_name, :pk2_value, :pk2_gen, :pk3_name, :pk3_value, :pk3_gen, :gen1_name, :gen1_value,",
          "      :gen2_name, :gen2_value, :gen3_name, :gen3_value, :ref_field, :ref_value, :priority, "
          ":procedure_statement);",
          "  end",
          "end"};
}

// The UDF form is the text the schema always had, the marker in Windows-1252
// bytes; its functions count bytes, so it serves single-byte character sets
// only. The built-in form counts characters and spells the marker in ASCII
// (MarkerSql): its text is valid in every connection character set, and it
// gives the same results.
TNvStatement CreateQuoteStr(TNvStringFunctions functions, const std::string& charset) {
  if (functions == TNvStringFunctions::BuiltIn)
    return {"CREATE PROCEDURE RPL$QUOTE_STR (CSTR VARCHAR(1000)) RETURNS (QUOTED_STR VARCHAR(1000))AS",
            "declare variable nStringLength integer;",
            "declare variable i integer;",
            "declare variable c varchar(2);",
            "declare variable c2 varchar(3);",
            "declare variable m varchar(1);",
            "declare variable mq varchar(3);",
            "begin",
            "  m = " + MarkerSql(charset, false) + ";",
            "  mq = " + MarkerSql(charset) + ";",
            "  if (cStr is null or (cStr = '')) then",
            "    quoted_str = cStr;",
            "  else begin",
            "    quoted_str = '';",
            "    i = 1;",
            "    nStringLength = char_length(cStr);",
            "    while (i <= nStringLength) do",
            "    begin",
            "      c = substring(cStr from i for 1);",
            "      if (c = m) then begin",
            "        c2 = substring(cStr from i for 3);",
            "        if (c2 = mq) then",
            "        begin",
            "          c = '''';",
            "          i = i + 2;",
            "        end",
            "      end",
            "      else begin",
            "        if (c = '''') then",
            "          c = '''''';",
            "      end",
            "      quoted_str = quoted_str || c;",
            "      i = i + 1;",
            "    end",
            "  end",
            "  suspend;",
            "end"};
  return {"CREATE PROCEDURE RPL$QUOTE_STR (CSTR VARCHAR(1000)) RETURNS (QUOTED_STR VARCHAR(1000))AS",
          "declare variable nStringLength integer;",
          "declare variable i integer;",
          "declare variable c varchar(2);",
          "declare variable c2 varchar(3);",
          "begin",
          "  if (cStr is null or (cStr = '')) then",
          "    quoted_str = cStr;",
          "  else begin",
          "    quoted_str = '';",
          "    i = 1;",
          "    nStringLength = strlen(cStr);",
          "    while (i <= nStringLength) do",
          "    begin",
          "      c = substr(cStr, i, i);",
          "      if (c = '" + kSup + "') then begin",
          "        c2 = substr(cStr, i, i + 2);",
          "        if (c2 = " + kMarkerLiteral + ") then",
          "        begin",
          "          c = '''';",
          "          i = i + 2;",
          "        end",
          "      end",
          "      else begin",
          "        if (c = '''') then",
          "          c = '''''';",
          "      end",
          "      quoted_str = quoted_str || c;",
          "      i = i + 1;",
          "    end",
          "  end",
          "  suspend;",
          "end"};
}

}  // namespace

// The two external functions serve RPL$QUOTE_STR alone, so its built-in form does without them.
// Every other object is needed whatever the options say.
bool SchemaObjectNeeded(TNvSchemaObject object, const TNvSchemaOptions& options) {
  const bool function = object == TNvSchemaObject::Strlen || object == TNvSchemaObject::Substr;
  return !function || options.stringFunctions == TNvStringFunctions::UDF;
}

TNvStatements SchemaObjectStatements(TNvSchemaObject object, const TNvSchemaOptions& options) {
  TNvStatements out;
  if (!SchemaObjectNeeded(object, options)) return out;
  const std::string name = SchemaObjectName(object);
  const bool pub = !options.restrictedGrants;
  switch (object) {
    case TNvSchemaObject::Strlen:
      out.push_back({"DECLARE EXTERNAL FUNCTION STRLEN", "CSTRING(32767)", "RETURNS INTEGER BY VALUE",
                     EntryPointLine("IB_UDF_strlen", options.dialect)});
      if (options.objectGrants && pub) out.push_back({"GRANT EXECUTE ON FUNCTION STRLEN TO PUBLIC"});
      break;
    case TNvSchemaObject::Substr:
      out.push_back({"DECLARE EXTERNAL FUNCTION SUBSTR", "CSTRING(1000), SMALLINT, SMALLINT",
                     "RETURNS CSTRING(1000) FREE_IT", EntryPointLine("IB_UDF_substr", options.dialect)});
      if (options.objectGrants && pub) out.push_back({"GRANT EXECUTE ON FUNCTION SUBSTR TO PUBLIC"});
      break;
    case TNvSchemaObject::GenLog:
    case TNvSchemaObject::GenConflicts:
      out.push_back({"CREATE GENERATOR " + name});
      if (options.objectGrants && pub) out.push_back({"GRANT USAGE ON GENERATOR " + name + " TO PUBLIC"});
      break;
    case TNvSchemaObject::TableLog:
      out.push_back(CreateLogTable());
      // Handled lines are deleted by login, table and key (or reference), and
      // each run reads the lines of one login: without these indexes every
      // such statement scans the whole log, which makes a run quadratic in the
      // number of lines.
      out.push_back({"CREATE INDEX RPL$LOG_LOGIN_KEY ON RPL$LOG (LOGIN, TABLE_NAME, PK1_VALUE)"});
      out.push_back({"CREATE INDEX RPL$LOG_LOGIN_REF ON RPL$LOG (LOGIN, TABLE_NAME, REF_VALUE)"});
      if (pub) out.push_back({"GRANT ALL ON " + name + " TO PUBLIC"});
      break;
    case TNvSchemaObject::TableConflicts:
      out.push_back(CreateConflictsTable());
      if (pub) out.push_back({"GRANT ALL ON " + name + " TO PUBLIC"});
      break;
    case TNvSchemaObject::TableUsers:
      out.push_back(CreateUsersTable());
      if (pub) out.push_back({"GRANT ALL ON " + name + " TO PUBLIC"});
      break;
    case TNvSchemaObject::ProcGenerateLog:
      out.push_back(CreateGenerateLog());
      if (pub) {
        out.push_back({"GRANT EXECUTE ON PROCEDURE " + name + " TO PUBLIC"});
      } else {
        // What it writes and reads, granted to it alone.
        out.push_back({"GRANT INSERT ON RPL$LOG TO PROCEDURE " + name});
        out.push_back({"GRANT SELECT ON RPL$USERS TO PROCEDURE " + name});
        if (options.objectGrants) out.push_back({"GRANT USAGE ON GENERATOR GEN_RPL$LOG TO PROCEDURE " + name});
      }
      break;
    case TNvSchemaObject::ProcQuoteStr:
      out.push_back(CreateQuoteStr(options.stringFunctions, options.databaseCharset));
      if (pub) {
        out.push_back({"GRANT EXECUTE ON PROCEDURE " + name + " TO PUBLIC"});
      } else if (options.objectGrants && options.stringFunctions == TNvStringFunctions::UDF) {
        out.push_back({"GRANT EXECUTE ON FUNCTION STRLEN TO PROCEDURE " + name});
        out.push_back({"GRANT EXECUTE ON FUNCTION SUBSTR TO PROCEDURE " + name});
      }
      break;
  }
  return out;
}

TNvStatements UserGrantStatements(const std::string& login, bool objectGrants, bool revoke) {
  const std::string user = Trim(login);
  if (!IsPlainIdentifier(user))
    throw Exception("Cannot grant the replication log to " + user + ": not a plain login name!");
  const std::string verb = revoke ? "REVOKE " : "GRANT ";
  const std::string to = revoke ? " FROM " : " TO ";
  // RPL$USERS is read to tell whom the log is addressed to (status).
  TNvStatements out = {{verb + "ALL ON RPL$LOG" + to + user},
                       {verb + "ALL ON RPL$CONFLICTS" + to + user},
                       {verb + "SELECT ON RPL$USERS" + to + user}};
  if (objectGrants) out.push_back({verb + "USAGE ON GENERATOR GEN_RPL$CONFLICTS" + to + user});
  return out;
}

// ----- Change-capture triggers ----------------------------------------------

namespace {

struct TriggerPieces {
  std::string tq;
  std::string kq[kKeyColumns], kNew[kKeyColumns], kOld[kKeyColumns];
  std::string pGen[kKeyColumns], pOld[kKeyColumns];
  std::string gq[kKeyColumns], gVal[kKeyColumns], gOld[kKeyColumns];
  std::string rq, rNew, rOld;
  std::string pri;
};

TriggerPieces ComputePieces(const TNvTriggerSource& s) {
  TriggerPieces p;
  p.tq = SQLString(s.tableName);
  for (int n = 0; n < kKeyColumns; ++n) {
    const std::string& k = s.pkName[n];
    p.kq[n] = PieceOrNull(k, SQLString(k));
    p.kNew[n] = PieceOrNull(k, "new." + k);
    p.kOld[n] = PieceOrNull(k, "old." + k);
    p.pGen[n] = PieceOrNull(s.pkGen[n], s.pkGen[n]);
    p.pOld[n] = ConvertToOldGen(p.pGen[n]);
    p.gq[n] = PieceOrNull(s.genName[n], SQLString(s.genName[n]));
    p.gVal[n] = PieceOrNull(s.genValue[n], s.genValue[n]);
    p.gOld[n] = ConvertToOldGen(p.gVal[n]);
  }
  p.rq = PieceOrNull(s.refField, SQLString(s.refField));
  p.rNew = PieceOrNull(s.refField, "new." + s.refField);
  p.rOld = PieceOrNull(s.refField, "old." + s.refField);
  p.pri = s.priority && *s.priority != kNoPriority ? std::to_string(*s.priority) : std::string("null");
  return p;
}

// Quotes one piece through RPL$QUOTE_STR and stores it with the assignment given in line.
// QuotedValue is shared by all the pairs of a trigger. This works for null pieces too: the
// procedure returns a row for null, so the variable is overwritten and does not keep the value of
// the pair before.
void EvalPair(TNvStatement& st, const std::string& piece, const std::string& line) {
  st.push_back("    select quoted_str from RPL$quote_str(" + piece + ") into :QuotedValue;");
  st.push_back(line);
}

std::string NewRowCall(const TriggerPieces& p) {
  return "  execute procedure RPL$generate_log (" + p.tq + ", " + p.kq[0] + ", " + p.kNew[0] + ", :pk1gen, " + p.kq[1] +
         ", " + p.kNew[1] + ", :pk2gen, " + p.kq[2] + ", " + p.kNew[2] + ", :pk3gen, " + p.gq[0] + ", " +
         ":Gen1Value, " + p.gq[1] + ", :Gen2Value, " + p.gq[2] + ", :Gen3Value, " + p.rq + ", " + p.rNew + ", " +
         p.pri + ", null);";
}

std::string OldRowCall(const TriggerPieces& p) {
  return "  execute procedure RPL$generate_log (" + p.tq + ", " + p.kq[0] + ", " + p.kOld[0] + ", :Oldpk1gen, " +
         p.kq[1] + ", " + p.kOld[1] + ", :Oldpk2gen, " + p.kq[2] + ", " + p.kOld[2] + ", :Oldpk3gen, " + p.gq[0] +
         ", :gen1OldValue, " + p.gq[1] + ", :Gen2OldValue, " + p.gq[2] + ", :Gen3OldValue, " + p.rq + ", " + p.rOld +
         ", " + p.pri + ", null);";
}

// Expects the trigger to declare the six variables and QuotedValue; the insert and update triggers
// do so. OldEvalPairs has its own six, declared in the update and delete triggers.
void NewEvalPairs(TNvStatement& st, const TriggerPieces& p) {
  EvalPair(st, p.pGen[0], "    pk1gen = :QuotedValue;");
  EvalPair(st, p.pGen[1], "    pk2gen = :QuotedValue;");
  EvalPair(st, p.pGen[2], "    pk3gen = :QuotedValue;");
  EvalPair(st, p.gVal[0], "    Gen1Value = :QuotedValue;");
  EvalPair(st, p.gVal[1], "    Gen2Value = :QuotedValue;");
  EvalPair(st, p.gVal[2], "    Gen3Value = :QuotedValue;");
}

void OldEvalPairs(TNvStatement& st, const TriggerPieces& p) {
  EvalPair(st, p.pOld[0], "    oldpk1gen = :QuotedValue;");
  EvalPair(st, p.pOld[1], "    oldpk2gen = :QuotedValue;");
  EvalPair(st, p.pOld[2], "    oldpk3gen = :QuotedValue;");
  EvalPair(st, p.gOld[0], "    Gen1OldValue = :QuotedValue;");
  EvalPair(st, p.gOld[1], "    Gen2OldValue = :QuotedValue;");
  EvalPair(st, p.gOld[2], "    Gen3OldValue = :QuotedValue;");
}

void Add(TNvStatement& st, std::initializer_list<const char*> lines) {
  for (const char* l : lines) st.push_back(l);
}

// One capture trigger: the row images it logs (the new row, the old one, or
// both for an update, the old one first), the variables they take, and the
// guard that evaluates the key expressions only for rows written here.
struct TriggerKind {
  const char* suffix;  // of the trigger's name
  const char* event;
  bool logsNew, logsOld;
  // How the declarations spell the new image's generator values ("Gen1Value"
  // or "gen1Value"): PSQL names are case-insensitive, and the scripts keep
  // the spelling they always had.
  const char* newValueSpelling;
};

const TriggerKind kTriggerKinds[] = {{"_I", "AFTER INSERT", true, false, "Gen"},
                                     {"_U", "AFTER UPDATE", true, true, "gen"},
                                     {"_D", "AFTER DELETE", false, true, ""}};

TNvStatement CaptureTrigger(const TriggerKind& kind, const TNvTriggerSource& s, const TriggerPieces& p) {
  TNvStatement st{"create trigger " + s.baseName + kind.suffix + " for " + s.tableName + " " + kind.event +
                      " position 32767",
                  "AS"};
  auto declare = [&st](const std::string& name) { st.push_back("declare variable " + name + " varchar(200);"); };
  const std::string n[kKeyColumns] = {"1", "2", "3"};
  if (kind.logsNew) {
    for (const auto& i : n) declare("pk" + i + "gen");
    for (const auto& i : n) declare(kind.newValueSpelling + i + "Value");
  }
  if (kind.logsOld) {
    for (const auto& i : n) declare("gen" + i + "oldValue");
    for (const auto& i : n) declare("oldpk" + i + "gen");
  }
  declare("QuotedValue");
  st.push_back("begin");
  const bool guarded = s.refField.empty();
  if (guarded)
    Add(st, {kind.logsNew ? "  if (new.RPL$LOCAL = 'Y') then" : "  if (old.RPL$LOCAL = 'Y') then", "  begin"});
  if (kind.logsNew) NewEvalPairs(st, p);
  if (kind.logsOld) OldEvalPairs(st, p);
  if (guarded) {
    st.push_back("  end else begin");
    if (kind.logsNew)
      Add(st, {"    pk1gen = null;", "    pk2gen = null;", "    pk3gen = null;", "    Gen1Value = null;",
               "    Gen2Value = null;", "    Gen3Value = null;"});
    if (kind.logsOld)
      Add(st, {"    Gen1OldValue = null;", "    Gen2OldValue = null;", "    Gen3OldValue = null;",
               "    oldpk1gen = null;", "    oldpk2gen = null;", "    oldpk3gen = null;"});
    st.push_back("  end");
  }
  if (kind.logsOld) st.push_back(OldRowCall(p));
  if (kind.logsNew) st.push_back(NewRowCall(p));
  st.push_back("end");
  return st;
}

}  // namespace

TNvStatements TriggerStatements(const TNvTriggerSource& s, bool restrictedGrants) {
  const TriggerPieces p = ComputePieces(s);
  TNvStatements out;
  out.push_back({"alter table " + s.tableName + " add RPL$LOCAL char(1) default 'N'"});
  for (const TriggerKind& kind : kTriggerKinds) out.push_back(CaptureTrigger(kind, s, p));
  if (restrictedGrants) {
    // The triggers log through the two procedures, which nobody else may call.
    for (const TriggerKind& kind : kTriggerKinds)
      for (const char* proc : {"RPL$GENERATE_LOG", "RPL$QUOTE_STR"})
        out.push_back({std::string("GRANT EXECUTE ON PROCEDURE ") + proc + " TO TRIGGER " + s.baseName + kind.suffix});
  }
  return out;
}

// The triggers go first: Firebird does not drop a column that a trigger still uses. The base name
// has to be the one the triggers were created with.
TNvStatements RemoveTriggerStatements(const std::string& tableName, const std::string& baseName) {
  return {{"drop trigger " + baseName + "_I"},
          {"drop trigger " + baseName + "_U"},
          {"drop trigger " + baseName + "_D"},
          {"alter table " + tableName + " drop RPL$LOCAL"}};
}

// ----- Procedure-call wrappers ----------------------------------------------

std::string DeclaredParamType(const std::string& procedure, const TNvProcParam& p) {
  auto refuse = [&](const std::string& sqlName) -> std::string {
    throw Exception("Parameter " + Trim(p.name) + " of procedure " + procedure + " is a " + sqlName +
                    ", which a replication wrapper cannot log as a literal of its call!");
  };
  // NUMERIC and DECIMAL by the sub-type (dialect 3) or a scale (dialect 1
  // keeps NUMERIC(15, 2) as a DOUBLE with a scale).
  auto exact = [&](const char* plain, int defaultPrecision) {
    if (p.subType == 0 && p.scale == 0) return std::string(plain);
    const int precision = p.precision > 0 ? p.precision : defaultPrecision;
    return std::string(p.subType == 2 ? "DECIMAL(" : "NUMERIC(") + std::to_string(precision) + ", " +
           std::to_string(-p.scale) + ")";
  };
  auto text = [&](const char* kind) {
    const int length = p.charLength > 0 ? p.charLength : p.fieldLength;
    std::string out = std::string(kind) + "(" + std::to_string(length) + ")";
    const std::string cs = UpperCase(Trim(p.charSet));
    if (!cs.empty() && cs != "NONE") out += " CHARACTER SET " + cs;
    return out;
  };
  switch (p.fieldType) {
    case ctSmallint: return exact("SMALLINT", 4);
    case ctInteger: return exact("INTEGER", 9);
    case 16: return exact("BIGINT", 18);
    case ctFloat: return "FLOAT";
    case ctDouble:
    case 11: return p.scale < 0 ? exact("DOUBLE PRECISION", 15) : "DOUBLE PRECISION";
    case ctDate: return "DATE";
    case ctTime: return "TIME";
    case ctTimestamp: return "TIMESTAMP";
    case 23: return "BOOLEAN";
    case ctChar: return text("CHAR");
    case ctVarchar:
    case ctCString: return text("VARCHAR");
    case 261: return refuse(p.subType == 1 ? "BLOB SUB_TYPE TEXT" : "BLOB SUB_TYPE " + std::to_string(p.subType));
    case ctQuad: return refuse("QUAD");
    default: return refuse("type of catalogue code " + std::to_string(p.fieldType));
  }
}

TNvStatements WrapperStatements(const std::string& procedure, const std::string& baseName, int priority,
                                const std::vector<TNvProcParam>& inputs, const std::vector<TNvProcParam>& outputs,
                                const TNvWrapperOptions& options) {
  const std::string& P = procedure;
  const std::string& B = baseName;
  // Output parameters: the wrapper returns what P returns, so that callers
  // get the same values, and PSQL requires RETURNING_VALUES for them.
  std::string outDecl, outList;
  for (const TNvProcParam& param : outputs) {
    const std::string name = Trim(param.name);
    const std::string type = DeclaredParamType(P, param);
    if (!outDecl.empty()) outDecl += ", ";
    outDecl += name + " " + type;
    if (!outList.empty()) outList += ", ";
    outList += ":" + name;
  }
  std::string callList, declList, stmtArgs;
  // The statements that write the exact text of each floating argument
  // (the wrappers quoting their own arguments; the marker form keeps its
  // output for the servers it serves).
  std::vector<std::string> floatTexts;
  int floats = 0;
  for (const TNvProcParam& param : inputs) {
    const std::string name = Trim(param.name);
    const std::string type = DeclaredParamType(P, param);
    if (!callList.empty()) callList += ", ";
    callList += ":" + name;
    if (!declList.empty()) declList += ", ";
    declList += name + " " + type;
    if (!stmtArgs.empty()) stmtArgs += " || ', ' || ";
    if (options.selfQuoting && IsFloatingType(type)) {
      const std::string variable = "RPL$ARG" + std::to_string(++floats);
      const std::vector<std::string> text = FloatArgumentText(":" + name, variable, type);
      floatTexts.insert(floatTexts.end(), text.begin(), text.end());
      stmtArgs += ":" + variable;
    } else {
      stmtArgs += options.selfQuoting ? QuoteArgument(":" + name, type) : QuoteSQLData(":" + name, type, true);
    }
  }
  const std::string gen = WrapperGeneratorName(B);
  TNvStatements out;
  out.push_back({"CREATE GENERATOR " + gen});
  if (options.objectGrants && !options.restrictedGrants)
    out.push_back({"GRANT USAGE ON GENERATOR " + gen + " TO PUBLIC"});

  // Firebird accepts neither an empty parameter list nor empty parentheses in
  // a call: a procedure without inputs gets a wrapper without them.
  const bool noInputs = inputs.empty();
  TNvStatement proc;
  std::string head = noInputs ? "CREATE PROCEDURE " + B : "CREATE PROCEDURE " + B + "(" + declList + ")";
  if (!outDecl.empty()) head += " RETURNS (" + outDecl + ")";
  proc.push_back(head);
  proc.push_back("AS");
  proc.push_back("DECLARE VARIABLE PK1_VALUE INTEGER;");
  proc.push_back("DECLARE VARIABLE EXEC_PROC_STATEMENT VARCHAR(500);");
  proc.push_back("DECLARE VARIABLE EXEC_PROC_STATEMENT_QUOTED varchar(500);");
  if (floats > 0) {
    for (int f = 1; f <= floats; ++f) proc.push_back("DECLARE VARIABLE RPL$ARG" + std::to_string(f) + " VARCHAR(40);");
    proc.push_back("DECLARE VARIABLE RPL$M DOUBLE PRECISION;");
    proc.push_back("DECLARE VARIABLE RPL$H DOUBLE PRECISION;");
    proc.push_back("DECLARE VARIABLE RPL$Q INTEGER;");
    proc.push_back("DECLARE VARIABLE RPL$E INTEGER;");
  }
  proc.push_back("BEGIN");
  proc.push_back("  PK1_VALUE = GEN_ID(" + gen + ", 1);");
  for (const std::string& line : floatTexts) proc.push_back(line);
  proc.push_back(noInputs ? "  EXEC_PROC_STATEMENT = 'EXECUTE PROCEDURE " + B + "';"
                          : "  EXEC_PROC_STATEMENT = 'EXECUTE PROCEDURE " + B + "(' || " + stmtArgs + " || ')';");
  // Quoted by the wrapper itself, the statement is logged as it is built.
  proc.push_back(
      options.selfQuoting
          ? "  EXEC_PROC_STATEMENT_QUOTED = :EXEC_PROC_STATEMENT;"
          : "  SELECT QUOTED_STR FROM RPL$QUOTE_STR(:EXEC_PROC_STATEMENT) INTO :EXEC_PROC_STATEMENT_QUOTED;");
  const std::string logCall1 = "  EXECUTE PROCEDURE RPL$GENERATE_LOG (" + SQLString(P) +
                               ", null, :PK1_VALUE, null, null, null,";
  const std::string logCall2 = "  null, null, null, null, null, null, null, null, null, null, null, null, " +
                               std::to_string(priority) + ", :EXEC_PROC_STATEMENT_QUOTED);";
  if (options.selectable && !outList.empty()) {
    // The call is logged first: the caller may stop fetching at any row.
    std::string outNames;
    for (const TNvProcParam& param : outputs) outNames += (outNames.empty() ? "" : ", ") + Trim(param.name);
    proc.push_back(logCall1);
    proc.push_back(logCall2);
    proc.push_back("  FOR SELECT " + outNames + " FROM " + P + (noInputs ? "" : "(" + callList + ")") + " INTO " +
                   outList + " DO");
    proc.push_back("    SUSPEND;");
  } else {
    std::string call = noInputs ? "  EXECUTE PROCEDURE " + P : "  EXECUTE PROCEDURE " + P + "(" + callList + ")";
    if (!outList.empty()) call += " RETURNING_VALUES " + outList;
    proc.push_back(call + ";");
    proc.push_back(logCall1);
    proc.push_back(logCall2);
  }
  proc.push_back("END");
  out.push_back(std::move(proc));
  if (options.restrictedGrants) {
    // What the wrapper uses, granted to it: its callers need only the right
    // to call it.
    if (options.objectGrants) out.push_back({"GRANT USAGE ON GENERATOR " + gen + " TO PROCEDURE " + B});
    out.push_back({"GRANT EXECUTE ON PROCEDURE " + P + " TO PROCEDURE " + B});
    out.push_back({"GRANT EXECUTE ON PROCEDURE RPL$GENERATE_LOG TO PROCEDURE " + B});
    if (!options.selfQuoting) out.push_back({"GRANT EXECUTE ON PROCEDURE RPL$QUOTE_STR TO PROCEDURE " + B});
  }
  return out;
}

// The procedure goes first because it uses the generator. The generator name is derived again from
// the base name, just as at creation.
TNvStatements RemoveWrapperStatements(const std::string& baseName) {
  return {{"DROP PROCEDURE " + baseName}, {"DROP GENERATOR " + WrapperGeneratorName(baseName)}};
}

std::string ProcGenerator(const std::string& procedure, const std::vector<TNvProcGenArg>& args,
                          const std::string& column, const std::vector<std::string>& columns,
                          const std::string& marker) {
  std::string list;
  for (const TNvProcGenArg& a : args) {
    std::string v = Trim(a.value);
    const std::string t = Trim(GetDataType(a.fieldType, a.fieldLength));
    if (!list.empty()) list += " || ', ' || ";
    bool isColumn = false;
    for (const std::string& c : columns)
      if (SameText(c, v)) {
        isColumn = true;
        break;
      }
    if (isColumn) {
      v = "new." + v;
    } else if (t.find("CHAR") != std::string::npos || t == "DATE" || t == "TIME" || t == "TIMESTAMP") {
      // A constant text: its quotes are doubled so that it stays one literal
      // in the trigger; RPL$QUOTE_STR doubles them again in the logged text.
      v = SQLString(v);
    } else {
      v = QuoteSQLData(v, t, false);
    }
    if (marker.empty() || !IsTextLike(t)) list += QuoteSQLData(v, t, true);
    else list += marker + " || " + v + " || " + marker;
  }
  if (list.empty()) return "'(SELECT " + Trim(column) + " FROM " + Trim(procedure) + ")'";
  return "'(SELECT " + Trim(column) + " FROM " + Trim(procedure) + "(' || " + list + " || '))'";
}

}  // namespace replidex::confsql

// ----- Generator expressions --------------------------------------------------

namespace replidex::confsql {

namespace {

using sqllex::IsBlank;
using sqllex::ReadIdentifier;
using sqllex::ReadNumber;
using sqllex::ReadQuoted;
using sqllex::SkipBlanks;

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// What RPL$QUOTE_STR makes of a text: the marker becomes a quote, any other
// quote is doubled.
std::string QuoteStr(const std::string& s) {
  // Two examples: EU between two markers becomes 'EU', and O'N without markers becomes O''N.
  const std::string marker = std::string(kSup2) + "'" + kSup2;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, marker.size(), marker) == 0) {
      out += '\'';
      i += marker.size();
    } else if (s[i] == '\'') {
      out += "''";
      ++i;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Covers the replication's tables, procedures and generators, and also the wrappers and their
// generators when they are named by BaseNameFor. Case is ignored, as in SQL.
bool IsOwnObjectName(const std::string& name) {
  const std::string u = UpperCase(name);
  return u.rfind("RPL$", 0) == 0 || u.rfind("GEN_RPL$", 0) == 0;
}

bool ReadWord(const std::string& s, size_t& i, const char* word) {
  size_t j = i;
  std::string name;
  if (!ReadIdentifier(s, j, &name) || UpperCase(name) != word) return false;
  i = j;
  return true;
}

bool Expect(const std::string& s, size_t& i, char c) {
  SkipBlanks(s, i);
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// GEN_ID(generator, increment) or (SELECT column FROM procedure(arguments)),
// each argument one literal or number; names of the replication refused.
bool IsLoggedGeneratorShape(const std::string& s) {
  size_t i = 0;
  std::string name;
  SkipBlanks(s, i);
  if (ReadWord(s, i, "GEN_ID")) {
    if (!Expect(s, i, '(')) return false;
    SkipBlanks(s, i);
    if (!ReadIdentifier(s, i, &name) || IsOwnObjectName(name)) return false;
    if (!Expect(s, i, ',')) return false;
    SkipBlanks(s, i);
    if (i < s.size() && s[i] == '-') ++i;
    const size_t digits = i;
    while (i < s.size() && IsDigitChar(s[i])) ++i;
    if (i == digits) return false;
    if (!Expect(s, i, ')')) return false;
    SkipBlanks(s, i);
    return i == s.size();
  }
  if (!Expect(s, i, '(')) return false;
  SkipBlanks(s, i);
  if (!ReadWord(s, i, "SELECT") || i >= s.size() || !IsBlank(s[i])) return false;
  SkipBlanks(s, i);
  if (!ReadIdentifier(s, i, &name) || i >= s.size() || !IsBlank(s[i])) return false;
  SkipBlanks(s, i);
  if (!ReadWord(s, i, "FROM") || i >= s.size() || !IsBlank(s[i])) return false;
  SkipBlanks(s, i);
  if (!ReadIdentifier(s, i, &name) || IsOwnObjectName(name)) return false;
  // The argument list is required: without it the text cannot be told from
  // a select of a table.
  SkipBlanks(s, i);
  if (i < s.size() && s[i] == '(') {
    ++i;
    while (true) {
      SkipBlanks(s, i);
      if (!ReadQuoted(s, i, '\'', nullptr) && !ReadNumber(s, i)) return false;
      SkipBlanks(s, i);
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (!Expect(s, i, ')')) return false;
      break;
    }
  } else {
    return false;
  }
  if (!Expect(s, i, ')')) return false;
  SkipBlanks(s, i);
  return i == s.size();
}

char LastNonBlank(const std::string& s) {
  for (size_t i = s.size(); i-- > 0;)
    if (!IsBlank(s[i])) return s[i];
  return '\0';
}

char FirstNonBlank(const std::string& s) {
  for (char c : s)
    if (!IsBlank(c)) return c;
  return '\0';
}

}  // namespace

std::optional<TNvGenTemplate> GeneratorTemplate(const std::string& configured) {
  // The terms of the concatenation: raw text (before RPL$QUOTE_STR) and the
  // places of row values.
  struct Term {
    bool slot = false;
    std::string raw;
  };
  std::vector<Term> terms;
  const std::string& s = configured;
  size_t i = 0;
  SkipBlanks(s, i);
  const std::string marker = std::string(kSup2) + "'" + kSup2;
  // The marker spelled in ASCII (MarkerSql).
  auto markerSql = [&](size_t at) -> size_t {
    for (const char* charset : {"UTF8", "NONE"}) {
      const std::string m = UpperCase(MarkerSql(charset));
      if (UpperCase(s.substr(at, m.size())) == m) return m.size();
    }
    return 0;
  };
  while (true) {
    std::string text;
    if (const size_t n = markerSql(i)) {
      text = marker;
      i += n;
    } else if (i < s.size() && s[i] == '\'') {
      if (!ReadQuoted(s, i, '\'', &text)) return std::nullopt;
      // '²''²' as a UTF-8 text holds the same marker.
      text = ReplaceString(text, "\xC2\xB2'\xC2\xB2", marker);
    } else if (size_t j = i; ReadNumber(s, j)) {
      text = s.substr(i, j - i);
      i = j;
    } else {
      std::string row;
      if (!ReadIdentifier(s, i, &row) || (UpperCase(row) != "NEW" && UpperCase(row) != "OLD")) return std::nullopt;
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
      if (!ReadIdentifier(s, i, nullptr)) return std::nullopt;
      terms.push_back({true, ""});
      text.clear();
      SkipBlanks(s, i);
      if (i == s.size()) break;
      if (s.compare(i, 2, "||") != 0) return std::nullopt;
      i += 2;
      SkipBlanks(s, i);
      continue;
    }
    if (!terms.empty() && !terms.back().slot) terms.back().raw += text;
    else terms.push_back({false, text});
    SkipBlanks(s, i);
    if (i == s.size()) break;
    if (s.compare(i, 2, "||") != 0) return std::nullopt;
    i += 2;
    SkipBlanks(s, i);
  }
  if (terms.empty()) return std::nullopt;

  // A value between two markers is logged as one quoted literal; any other
  // value is logged as it is, which only a number may be.
  auto endsWithMarker = [&](const std::string& t) {
    return t.size() >= marker.size() && t.compare(t.size() - marker.size(), marker.size(), marker) == 0;
  };
  TNvGenTemplate out;
  std::vector<std::string> texts(terms.size());
  std::vector<TNvGenPart::Kind> kinds(terms.size(), TNvGenPart::Text);
  for (size_t k = 0; k < terms.size(); ++k) texts[k] = terms[k].raw;
  for (size_t k = 0; k < terms.size(); ++k) {
    if (!terms[k].slot) continue;
    const bool marked = k > 0 && k + 1 < terms.size() && !terms[k - 1].slot && !terms[k + 1].slot &&
                        endsWithMarker(texts[k - 1]) && texts[k + 1].compare(0, marker.size(), marker) == 0;
    if (marked) {
      texts[k - 1].resize(texts[k - 1].size() - marker.size());
      texts[k + 1].erase(0, marker.size());
      kinds[k] = TNvGenPart::Literal;
    } else {
      kinds[k] = TNvGenPart::Number;
    }
  }
  std::string sample;
  for (size_t k = 0; k < terms.size(); ++k) {
    if (kinds[k] == TNvGenPart::Text) {
      std::string t = QuoteStr(texts[k]);
      if (out.empty() || out.back().kind != TNvGenPart::Text) out.push_back({TNvGenPart::Text, t});
      else out.back().text += t;
      sample += t;
    } else {
      // A value stands alone as an argument: right after "(" or "," and
      // before ")" or ",", so that it cannot join the text around it.
      const std::string before = out.empty() || out.back().kind != TNvGenPart::Text ? "" : out.back().text;
      std::string after;
      for (size_t m = k + 1; m < terms.size() && kinds[m] == TNvGenPart::Text; ++m) after += QuoteStr(texts[m]);
      const char b = LastNonBlank(before), a = FirstNonBlank(after);
      if ((b != '(' && b != ',') || (a != ')' && a != ',')) return std::nullopt;
      out.push_back({kinds[k], ""});
      sample += kinds[k] == TNvGenPart::Literal ? "'x'" : "0";
    }
  }
  if (!IsLoggedGeneratorShape(sample)) return std::nullopt;
  if (out.front().kind == TNvGenPart::Text) {
    std::string& t = out.front().text;
    size_t n = 0;
    while (n < t.size() && IsBlank(t[n])) ++n;
    t.erase(0, n);
  }
  if (out.back().kind == TNvGenPart::Text) {
    std::string& t = out.back().text;
    while (!t.empty() && IsBlank(t.back())) t.pop_back();
  }
  return out;
}

bool IsGeneratorExpression(const std::string& configured) { return GeneratorTemplate(configured).has_value(); }

bool MatchesGeneratorTemplate(const TNvGenTemplate& tmpl, const std::string& logged) {
  const std::string s = Trim(logged);
  size_t i = 0;
  for (const TNvGenPart& part : tmpl) {
    switch (part.kind) {
      case TNvGenPart::Text:
        if (s.compare(i, part.text.size(), part.text) != 0) return false;
        i += part.text.size();
        break;
      case TNvGenPart::Literal:
        if (!ReadQuoted(s, i, '\'', nullptr)) return false;
        break;
      case TNvGenPart::Number:
        if (!ReadNumber(s, i)) return false;
        break;
    }
  }
  return i == s.size();
}

}  // namespace replidex::confsql
