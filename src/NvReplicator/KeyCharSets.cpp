// Keys over a NONE connection. A connection with a character set has the
// engine convert every text between it and each column; one without (NONE)
// sends and receives each text in its column's own character set. The log's
// key values then arrive in the character set of RPL$LOG's key columns, and
// a key bound back for a column in another character set is read as that
// set's bytes: 'é' logged in UTF8 (C3 A9) is "Ã©" to a WIN1252 column, its
// row is not found, and the line would count as carried with nothing done.
#include <replidex/NvReplicator/NvReplicator.h>

#include <replidex/Nvat/Nvat.h>

namespace replidex {

namespace {

bool NoCharSet(const std::string& charSet) {
  const std::string cs = UpperCase(Trim(charSet));
  return cs.empty() || cs == "NONE";
}

bool Blank(const std::string& s) { return Trim(s).empty(); }

bool AsciiOnly(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The same character set under its two names.
std::string Canonical(const std::string& charSet) {
  const std::string cs = UpperCase(Trim(charSet));
  return cs == "UTF-8" ? "UTF8" : cs;
}

}  // namespace

std::string TNvReplicator::ColumnCharSet(TNvDBParams* side, const std::string& table, const std::string& column) {
  const std::string key = (side == LocalDB() ? "L:" : "R:") + table + '.' + column;
  auto hit = column_charsets_.find(key);
  if (hit != column_charsets_.end()) return hit->second;
  ExecOn(CatalogueQuery, side);
  CatalogueQuery->SetSQL(
      "select trim(cs.rdb$character_set_name) as CS from rdb$relation_fields rf join rdb$fields f on "
      "f.rdb$field_name = rf.rdb$field_source left join rdb$character_sets cs on cs.rdb$character_set_id = "
      "coalesce(f.rdb$character_set_id, 0) where rf.rdb$relation_name = :t and rf.rdb$field_name = :c and "
      "f.rdb$field_type in (14, 37, 261)");
  CatalogueQuery->FreeMacros();
  CatalogueQuery->GetParam("t")->SetAsString(table);
  CatalogueQuery->GetParam("c")->SetAsString(column);
  CatalogueQuery->Exec();
  std::string charSet;
  if (CatalogueQuery->GetActive() && !CatalogueQuery->GetEof())
    charSet = Canonical(CatalogueQuery->GetField("CS")->GetAsString());
  CatalogueQuery->Close();
  return column_charsets_.emplace(key, charSet).first->second;
}

void TNvReplicator::CheckKeysFound() {
  TNvDBParams* origin = log_->GetdpOrigine();
  TNvDBParams* dest = log_->GetdpDest();
  if (!origin || !dest || (!NoCharSet(origin->CharSet) && !NoCharSet(dest->CharSet))) return;
  const std::string table = Trim(log_->Line().table);
  std::vector<std::pair<std::string, std::string>> keys;
  if (!Blank(log_->Line().refField)) {
    keys.emplace_back(Trim(log_->Line().refField), log_->Line().refValue);
  } else {
    for (int i = 1; i <= 3; ++i) {
      if (!Blank(log_->Line().pkName[i - 1]))
        keys.emplace_back(Trim(log_->Line().pkName[i - 1]), log_->Line().pkValue[i - 1]);
    }
  }
  for (const auto& [name, value] : keys) {
    if (AsciiOnly(value)) continue;  // the same bytes in every character set a key column takes
    // The character set the key's bytes are in: the origin connection's, or
    // without one the log's own.
    const std::string bytes = NoCharSet(origin->CharSet) ? ColumnCharSet(origin, "RPL$LOG", "PK1_VALUE")
                                                         : Canonical(origin->CharSet);
    for (TNvDBParams* side : {origin, dest}) {
      if (!NoCharSet(side->CharSet)) continue;
      const std::string column = ColumnCharSet(side, table, name);
      // A column without a character set compares bytes as they are.
      if (column.empty() || column == "NONE" || column == "OCTETS" || NoCharSet(bytes) || column == bytes) continue;
      throw EReplError("The log line of table " + table + " cannot be carried: its key " + name + " is a text of " +
                       column + " in the " + (side == LocalDB() ? "local" : "remote") +
                       " database, which a NONE connection compares with the key's " + bytes +
                       " bytes of the log; connect with a character set (such as " + bytes + ")!");
    }
  }
}

void TNvReplicator::CheckReadExactly(const std::string& column, const Variant& value) {
  if (value.IsNull() || value.Type() != VarType::String) return;
  const std::string& text = value.AsString();
  if (text.find('\0') == std::string::npos) return;
  TNvDBParams* origin = log_->GetdpOrigine();
  if (!origin || NoCharSet(origin->CharSet)) return;
  const std::string table = Trim(log_->Line().table);
  const std::string own = ColumnCharSet(origin, table, column);
  const std::string connection = Canonical(origin->CharSet);
  // NONE and OCTETS are not converted, and a UTF8 text that a connection
  // cannot take is refused by the engine itself.
  if (own.empty() || own == "NONE" || own == "OCTETS" || own == "UTF8" || own == "UNICODE_FSS" || own == connection)
    return;
  throw EReplError("The log line of table " + table + " cannot be carried exactly: its column " + column +
                   ", a text of " + own + ", reads with a 0x00 byte over the " + connection +
                   " connection, which is what the engine makes of a byte that " + own +
                   " leaves undefined (such as 0x81 in WIN1252); connect with " + own + " or NONE to carry it!");
}

}  // namespace replidex
