#include <replidex/Nvat/Nvat.h>

#include <replidex/Platform/Catalogue.h>

namespace replidex {

std::string SQLFormatValue(const Variant& Value, TFieldType DataType) {
  if (Value.IsNullValue()) return "null";
  std::string text = Value.AsString();
  // This test comes before the type switch, so a string field holding only spaces also becomes
  // null, not a quoted blank.
  if (Trim(text).empty()) return "null";
  switch (DataType) {
    case ftString:
    // Doubled quotes keep the literal in one piece: O'Neil becomes 'O''Neil'.
    case ftWideString: return "'" + ReplaceString(text, "'", "''") + "'";
    case ftDateTime: return "'" + FormatDateTime("mm/dd/yyyy hh:nn:ss", Value.AsDateTime()) + "'";
    case ftDate: return "'" + FormatDateTime("mm/dd/yyyy", Value.AsDateTime()) + "'";
    case ftTime: return "'" + FormatDateTime("hh:nn:ss", Value.AsDateTime()) + "'";
    default: return text;
  }
}

std::string ReplaceString(const std::string& Text, const std::string& Pattern, const std::string& Replacement) {
  // An empty pattern matches at every position without moving start forward, so the loop below
  // would not end.
  if (Pattern.empty()) return Text;
  size_t pos = Text.find(Pattern);
  if (pos == std::string::npos) return Text;
  std::string out;
  out.reserve(Text.size());
  size_t start = 0;
  while (pos != std::string::npos) {
    out.append(Text, start, pos - start);
    out += Replacement;
    // Continues behind the match: "aaa" with "aa" replaced by "b" gives "ba".
    start = pos + Pattern.size();
    pos = Text.find(Pattern, start);
  }
  out.append(Text, start, std::string::npos);
  return out;
}

void Register() {
  RegisterComponents("Replidex",
                     {"TNvReplicator", "TNvConfig", "TNvConfigStorage", "TNvTables", "TNvProcedures", "TNvProcParams"});
}

// Given by the build from the project's version.
std::string Version() { return REPLIDEX_VERSION; }

std::string ReplicationSessionCall(const std::string& value) {
  return std::string("rdb$set_context('USER_SESSION', '") + kReplicationSessionVariable + "', '" +
         ReplaceString(value, "'", "''") + "')";
}

std::string ReplicationSessionSQL(const std::string& value) {
  return "select " + ReplicationSessionCall(value) + " from rdb$database";
}

}  // namespace replidex
