// TRegistryIniFile: the per-user store of a key path, one file of typed
// values under the user's configuration folder.
#include <replidex/Platform/IniFiles.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/Files.h"
#include <replidex/Platform/Variant.h>

namespace replidex {

namespace {

std::string Key(const std::string& name) { return UpperCase(name); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}


const char kHex[] = "0123456789abcdef";

std::string Escape(const std::string& s, char special) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(special)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads escaped text from s[pos] up to the unescaped terminator; pos ends
// after the terminator. False when the text is malformed.
bool Unescape(const std::string& s, size_t& pos, char terminator, std::string& out) {
  out.clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == terminator) return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= s.size()) return false;
    char e = s[pos++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (pos + 2 > s.size()) return false;
        int h = HexDigit(s[pos]), l = HexDigit(s[pos + 1]);
        if (h < 0 || l < 0) return false;
        out += static_cast<char>(h * 16 + l);
        pos += 2;
        break;
      }
      default: out += e;
    }
  }
  return false;
}

// The normalised key path: parts separated by '\', no empty parts.
std::string NormaliseKeyPath(const std::string& keyPath) {
  std::string out, part;
  auto flush = [&] {
    if (!part.empty()) out += (out.empty() ? "" : "\\") + part;
    part.clear();
  };
  for (char c : keyPath) {
    if (c == '\\' || c == '/') flush();
    else part += c;
  }
  flush();
  return out;
}

const char kStoreHeader[] = "; Replidex per-user store, key ";

}  // namespace

void TRegistryIniFile::Model::Parse(const std::string& text) {
  keys.clear();
  index.clear();
  preamble.clear();
  damage.clear();
  Key* current = nullptr;
  int number = 0;
  // The first line that does not follow the format is remembered; the rest
  // is still read, but the store is no longer written over (the lines not
  // understood would be lost).
  auto damaged = [&](const std::string& why) {
    if (damage.empty()) damage = "line " + std::to_string(number) + ": " + why;
  };
  for (const std::string& raw : SplitLines(text)) {
    ++number;
    if (number == 1 && raw.rfind(kStoreHeader, 0) == 0) continue;  // written anew each time
    if (raw.empty() || raw[0] == ';') {
      // Comments and blank lines stay where they are.
      if (current) {
        Value c;
        c.comment = true;
        c.text = raw;
        current->values.push_back(std::move(c));
      } else {
        preamble.push_back(raw);
      }
      continue;
    }
    size_t pos = 1;
    std::string a, b;
    if (raw[0] == '[') {
      if (!Unescape(raw, pos, ']', a) || pos != raw.size()) {
        damaged("a subkey header that is not understood");
        current = nullptr;
        continue;
      }
      if (Find(a)) {
        damaged("the subkey [" + Escape(a, ']') + "] appears a second time");
        current = Find(a);
        continue;
      }
      current = &Ensure(a);
      continue;
    }
    if (!current) {
      damaged(keys.empty() ? "a line outside any subkey" : "a line under a subkey header that is not understood");
      continue;
    }
    if (raw[0] != '"' || !Unescape(raw, pos, '"', a) || pos >= raw.size() || raw[pos] != '=') {
      damaged("not a \"name\"=value line");
      continue;
    }
    ++pos;
    Value v;
    v.name = a;
    if (raw.compare(pos, 6, "dword:") == 0) {
      std::string hex = raw.substr(pos + 6);
      uint32_t n = 0;
      bool ok = hex.size() == 8;
      for (char c : hex) {
        int d = HexDigit(c);
        ok = ok && d >= 0;
        n = n * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
      }
      if (!ok) {
        damaged("an integer value that is not 8 hexadecimal digits");
        continue;
      }
      v.integer = true;
      v.number = static_cast<int32_t>(n);
    } else if (pos < raw.size() && raw[pos] == '"') {
      ++pos;
      if (!Unescape(raw, pos, '"', b) || pos != raw.size()) {
        damaged("a text value without its closing quote or with a broken escape");
        continue;
      }
      v.text = b;
    } else {
      damaged("a value that is neither \"text\" nor dword:");
      continue;
    }
    bool dup = false;
    for (const Value& e : current->values) dup = dup || (!e.comment && SameText(e.name, v.name));
    if (dup) {
      damaged("the value \"" + Escape(v.name, '"') + "\" appears a second time");
      continue;
    }
    current->values.push_back(std::move(v));
  }
}

std::string TRegistryIniFile::Model::Text(const std::string& keyPath) const {
  std::string out = kStoreHeader + Escape(keyPath, 0) + "\n";
  for (const std::string& c : preamble) out += c + "\n";
  char buf[16];
  for (const Key& k : keys) {
    out += "[" + Escape(k.name, ']') + "]\n";
    for (const Value& v : k.values) {
      if (v.comment) {
        out += v.text + "\n";
        continue;
      }
      out += "\"" + Escape(v.name, '"') + "\"=";
      if (v.integer) {
        std::snprintf(buf, sizeof buf, "%08x", static_cast<uint32_t>(v.number));
        out += std::string("dword:") + buf + "\n";
      } else {
        out += "\"" + Escape(v.text, '"') + "\"\n";
      }
    }
  }
  return out;
}

TRegistryIniFile::Key* TRegistryIniFile::Model::Find(const std::string& name) {
  auto it = index.find(::replidex::Key(name));
  return it == index.end() ? nullptr : &keys[it->second];
}

TRegistryIniFile::Key& TRegistryIniFile::Model::Ensure(const std::string& name) {
  if (Key* k = Find(name)) return *k;
  keys.push_back(Key{name, {}});
  index[::replidex::Key(name)] = keys.size() - 1;
  return keys.back();
}

TRegistryIniFile::Value* TRegistryIniFile::Model::FindValue(const std::string& section, const std::string& name) {
  Key* k = Find(section);
  if (!k) return nullptr;
  for (Value& v : k->values)
    if (!v.comment && SameText(v.name, name)) return &v;
  return nullptr;
}

void TRegistryIniFile::Model::Set(const std::string& section, const Value& value) {
  Ensure(section);
  if (Value* v = FindValue(section, value.name)) {
    std::string name = v->name;
    *v = value;
    v->name = name;
    return;
  }
  Find(section)->values.push_back(value);
}

void TRegistryIniFile::Model::Erase(const std::string& section) {
  auto it = index.find(::replidex::Key(section));
  if (it == index.end()) return;
  keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(it->second));
  Reindex();
}

void TRegistryIniFile::Model::DeleteKey(const std::string& section, const std::string& name) {
  if (Key* k = Find(section))
    std::erase_if(k->values, [&](const Value& v) { return !v.comment && SameText(v.name, name); });
}

void TRegistryIniFile::Model::Rename(const std::string& section, const std::string& newName) {
  if (Key* k = Find(section)) {
    k->name = newName;
    Reindex();
  }
}

void TRegistryIniFile::Model::Reindex() {
  index.clear();
  for (size_t i = 0; i < keys.size(); ++i) index[::replidex::Key(keys[i].name)] = i;
}

namespace {
// The name of the file of a store before it was readable: percent-encoding of
// the upper-cased normalised path with its leading '\'.
std::string LegacyStoreFileFor(const std::string& keyPath) {
  std::string norm = "\\" + UpperCase(NormaliseKeyPath(keyPath));
  std::string name;
  for (unsigned char c : norm) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += static_cast<char>(std::toupper(kHex[c >> 4]));
      name += static_cast<char>(std::toupper(kHex[c & 15]));
    }
  }
  return UserConfigDir() + "/replidex/registry/" + name + ".reg";
}
}  // namespace

std::string TRegistryIniFile::StoreFileFor(const std::string& keyPath) {
  // The parts of the case-folded path in lower case, joined by '.', every
  // other character percent-encoded ('.' and '%' too): one flat folder, no
  // '/', no "..", and distinct paths never share a file.
  // "Software\Replidex\Configurations" is software.replidex.configurations.reg.
  const std::string norm = UpperCase(NormaliseKeyPath(keyPath));
  if (norm.empty()) return UserConfigDir() + "/replidex/registry/(root).reg";
  std::string name;
  for (unsigned char c : norm) {
    if (c == '\\') {
      name += '.';
    } else if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += static_cast<char>(std::toupper(kHex[c >> 4]));
      name += static_cast<char>(std::toupper(kHex[c & 15]));
    }
  }
  return UserConfigDir() + "/replidex/registry/" + name + ".reg";
}

TRegistryIniFile::TRegistryIniFile(const std::string& keyPath) : key_path_(NormaliseKeyPath(keyPath)) {
  file_name_ = StoreFileFor(keyPath);
  // A store written under its earlier name moves to the readable one (a
  // rename, which never replaces a file that is there already).
  const std::string legacy = LegacyStoreFileFor(keyPath);
  if (::access(file_name_.c_str(), F_OK) != 0 && ::access(legacy.c_str(), F_OK) == 0)
    ::renameat2(AT_FDCWD, legacy.c_str(), AT_FDCWD, file_name_.c_str(), RENAME_NOREPLACE);
  std::string text;
  if (ReadStamped(file_name_, text, stamp_)) model_.Parse(text);
}

TRegistryIniFile::~TRegistryIniFile() {
  try {
    UpdateFile();
  } catch (...) {
    // Destructors cannot report; callers that care call UpdateFile first.
  }
}

void TRegistryIniFile::ReadSections(TStringList& sections) {
  sections.Clear();
  for (const Key& k : model_.keys) sections.Add(k.name);
}

void TRegistryIniFile::ReadSection(const std::string& section, TStringList& names) {
  names.Clear();
  if (Key* k = model_.Find(section))
    for (const Value& v : k->values)
      if (!v.comment) names.Add(v.name);
}

bool TRegistryIniFile::SectionExists(const std::string& section) { return model_.Find(section) != nullptr; }

bool TRegistryIniFile::ValueExists(const std::string& section, const std::string& name) {
  return model_.FindValue(section, name) != nullptr;
}

bool TRegistryIniFile::IsIntegerValue(const std::string& section, const std::string& name) {
  Value* v = model_.FindValue(section, name);
  return v && v->integer;
}

std::string TRegistryIniFile::ReadString(const std::string& section, const std::string& name,
                                         const std::string& defaultValue) {
  Value* v = model_.FindValue(section, name);
  if (!v) return defaultValue;
  return v->integer ? std::to_string(v->number) : v->text;
}

int32_t TRegistryIniFile::ReadInteger(const std::string& section, const std::string& name, int32_t defaultValue) {
  Value* v = model_.FindValue(section, name);
  if (!v) return defaultValue;
  if (v->integer) return v->number;
  int32_t n;
  return TryIniStrToInt(v->text, n) ? n : defaultValue;
}

void TRegistryIniFile::Apply(Model& model, const Op& op) {
  Value v;
  switch (op.kind) {
    case OpKind::WriteString:
      v.name = op.name;
      v.text = op.text;
      model.Set(op.section, v);
      break;
    case OpKind::WriteInteger:
      v.name = op.name;
      v.integer = true;
      v.number = op.number;
      model.Set(op.section, v);
      break;
    case OpKind::EraseSection: model.Erase(op.section); break;
    case OpKind::DeleteKey: model.DeleteKey(op.section, op.name); break;
    case OpKind::RenameSection: model.Rename(op.section, op.text); break;
  }
}

void TRegistryIniFile::RenameSection(const std::string& section, const std::string& newName) {
  Record(Op{OpKind::RenameSection, section, "", newName, 0});
}

void TRegistryIniFile::WriteString(const std::string& section, const std::string& name, const std::string& value) {
  Record(Op{OpKind::WriteString, section, name, value, 0});
}

void TRegistryIniFile::WriteInteger(const std::string& section, const std::string& name, int32_t value) {
  Record(Op{OpKind::WriteInteger, section, name, "", value});
}

void TRegistryIniFile::EraseSection(const std::string& section) {
  Record(Op{OpKind::EraseSection, section, "", "", 0});
}

void TRegistryIniFile::DeleteKey(const std::string& section, const std::string& name) {
  Record(Op{OpKind::DeleteKey, section, name, "", 0});
}

void TRegistryIniFile::RefuseDamaged(const std::string& damage) {
  throw EIniFileError("The per-user store \"" + file_name_ + "\" cannot be read whole (" + damage +
                      "); it is left as it is and nothing was written");
}
void TRegistryIniFile::ApplyToView(const Op& op) { Apply(model_, op); }

void TRegistryIniFile::UpdateFile() {
  if (ops_.empty()) return;
  ForceDirectories(ParentDir(file_name_), 0700);
  Save(0600);
}

void TRegistryIniFile::Rebase(const std::string* text) {
  Model fresh;
  if (text) fresh.Parse(*text);
  if (!fresh.damage.empty()) RefuseDamaged(fresh.damage);
  for (const Op& op : ops_) Apply(fresh, op);
  model_ = std::move(fresh);
}

std::string TRegistryIniFile::SavedText() {
  if (!model_.damage.empty()) RefuseDamaged(model_.damage);
  return model_.Text(key_path_);
}

}  // namespace replidex
