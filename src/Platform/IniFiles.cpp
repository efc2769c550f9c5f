#include "Platform/IniFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files.h"
#include "Platform/Variant.h"

namespace replidex {

namespace {

std::string Key(const std::string& name) { return UpperCase(name); }

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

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

// An exclusive lock on a store file for one read-modify-write. The file is
// replaced by rename while locked, so after locking we check that the path
// still names the locked file and try again when it does not.
class TStoreLock {
 public:
  TStoreLock(const std::string& path, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode);
      if (fd_ < 0) throw EFileError("Cannot write \"" + path + "\": " + std::strerror(errno));
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
          int err = errno;
          ::close(fd_);
          throw EFileError("Cannot lock \"" + path + "\": " + std::strerror(err));
        }
      }
      struct stat a, b;
      if (::fstat(fd_, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
        return;
      ::close(fd_);
      fd_ = -1;
    }
    throw EFileError("Cannot lock \"" + path + "\": it keeps changing");
  }
  ~TStoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  TStoreLock(const TStoreLock&) = delete;
  TStoreLock& operator=(const TStoreLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

TCustomIniFile::TFileStamp TCustomIniFile::StampOf(const std::string& path) {
  TFileStamp st;
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return st;
  st.valid = true;
  st.dev = static_cast<int64_t>(sb.st_dev);
  st.ino = static_cast<int64_t>(sb.st_ino);
  st.size = static_cast<int64_t>(sb.st_size);
  st.mtime_sec = static_cast<int64_t>(sb.st_mtim.tv_sec);
  st.mtime_nsec = static_cast<int64_t>(sb.st_mtim.tv_nsec);
  return st;
}

bool TCustomIniFile::ReadStamped(const std::string& path, std::string& text, TFileStamp& stamp) {
  TFileStamp before = StampOf(path);
  bool found = ReadWholeFile(path, text);
  TFileStamp after = StampOf(path);
  stamp = found && before == after ? after : TFileStamp{};
  return found;
}

bool TryIniStrToInt(const std::string& text, int32_t& out) {
  std::string s = Trim(text);
  if (s.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    value = value * base + d;
    if (value > (int64_t{1} << 32)) return false;
  }
  if (negative) value = -value;
  if (base == 16 && !negative && value > INT32_MAX && value <= UINT32_MAX) value -= (int64_t{1} << 32);
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// ---------------------------------------------------------------- TIniFile

namespace {

// A value as it must be written so that reading gives it back exactly.
std::string QuoteIniValue(const std::string& v) {
  bool needs = !v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t' ||
                              (v.size() >= 2 && v.front() == '"' && v.back() == '"'));
  return needs ? "\"" + v + "\"" : v;
}

std::string UnquoteIniValue(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

void CheckSectionName(const std::string& section) {
  if (HasLineBreak(section)) throw EIniFileError("An INI section name cannot contain a line break");
}

void CheckEntryName(const std::string& name) {
  std::string n = Trim(name);
  if (n.empty()) throw EIniFileError("An INI entry needs a name");
  if (HasLineBreak(n) || n.find('=') != std::string::npos || n[0] == '[' || n[0] == ';' || n[0] == '#')
    throw EIniFileError("\"" + n + "\" cannot be an INI entry name");
}

}  // namespace

void TIniFile::Model::Parse(const std::string& text) {
  preamble.clear();
  sections.clear();
  index.clear();
  Section* current = nullptr;
  bool broken = false;  // after a header without its closing bracket
  for (std::string& raw : SplitLines(text)) {
    std::string t = Trim(raw);
    if (!t.empty() && t[0] == '[') {
      size_t close = t.rfind(']');
      if (close != std::string::npos && close > 0) {
        current = &Ensure(Trim(t.substr(1, close - 1)));
        broken = false;
        continue;
      }
      broken = true;
    }
    Line line;
    line.raw = raw;
    if (!broken && current && !t.empty() && t[0] != ';' && t[0] != '#' && t[0] != '[') {
      size_t eq = raw.find('=');
      if (eq != std::string::npos) {
        std::string name = Trim(raw.substr(0, eq));
        if (!name.empty()) {
          line.entry = true;
          line.name = name;
          line.value = UnquoteIniValue(TrimBlanks(raw.substr(eq + 1)));
        }
      }
    }
    (current ? current->lines : preamble).push_back(std::move(line));
  }
}

std::string TIniFile::Model::Text() const {
  std::string out;
  for (const Line& l : preamble) out += l.raw + "\n";
  for (const Section& s : sections) {
    out += "[" + s.name + "]\n";
    for (const Line& l : s.lines) out += l.raw + "\n";
  }
  return out;
}

TIniFile::Section* TIniFile::Model::Find(const std::string& name) {
  auto it = index.find(Key(Trim(name)));
  return it == index.end() ? nullptr : &sections[it->second];
}

TIniFile::Section& TIniFile::Model::Ensure(const std::string& name) {
  if (Section* s = Find(name)) return *s;
  sections.push_back(Section{Trim(name), {}});
  index[Key(sections.back().name)] = sections.size() - 1;
  return sections.back();
}

const TIniFile::Line* TIniFile::Model::FindEntry(const std::string& section, const std::string& name) {
  Section* s = Find(section);
  if (!s) return nullptr;
  std::string n = Trim(name);
  for (const Line& l : s->lines)
    if (l.entry && SameText(l.name, n)) return &l;
  return nullptr;
}

void TIniFile::Model::Write(const std::string& section, const std::string& name, const std::string& value) {
  Section& s = Ensure(section);
  std::string n = Trim(name);
  std::string raw = n + "=" + QuoteIniValue(value);
  bool done = false;
  for (size_t i = 0; i < s.lines.size();) {
    Line& l = s.lines[i];
    if (l.entry && SameText(l.name, n)) {
      if (!done) {
        l.raw = raw;
        l.value = value;
        done = true;
      } else {
        s.lines.erase(s.lines.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }
  if (done) return;
  // New entries go after the last entry, before trailing blank lines.
  size_t pos = s.lines.size();
  while (pos > 0 && !s.lines[pos - 1].entry && Trim(s.lines[pos - 1].raw).empty()) --pos;
  Line l;
  l.raw = raw;
  l.entry = true;
  l.name = n;
  l.value = value;
  s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(pos), std::move(l));
}

void TIniFile::Model::Erase(const std::string& section) {
  auto it = index.find(Key(Trim(section)));
  if (it == index.end()) return;
  sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(it->second));
  Reindex();
}

void TIniFile::Model::DeleteKey(const std::string& section, const std::string& name) {
  Section* s = Find(section);
  if (!s) return;
  std::string n = Trim(name);
  std::erase_if(s->lines, [&](const Line& l) { return l.entry && SameText(l.name, n); });
}

void TIniFile::Model::Reindex() {
  index.clear();
  for (size_t i = 0; i < sections.size(); ++i) index[Key(sections[i].name)] = i;
}

TIniFile::TIniFile(const std::string& fileName) {
  file_name_ = fileName;
  std::string text;
  struct stat st;
  // A folder name (a list path that is only a directory part) reads as empty.
  if (fileName.empty() || (::stat(fileName.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return;
  if (ReadStamped(fileName, text, stamp_)) model_.Parse(text);
}

TIniFile::~TIniFile() {
  try {
    UpdateFile();
  } catch (...) {
    // Destructors cannot report; callers that care call UpdateFile first.
  }
}

void TIniFile::ReadSections(TStringList& sections) {
  sections.Clear();
  for (const Section& s : model_.sections) sections.Add(s.name);
}

void TIniFile::ReadSection(const std::string& section, TStringList& names) {
  names.Clear();
  if (Section* s = model_.Find(section)) {
    std::vector<std::string> seen;
    for (const Line& l : s->lines) {
      if (!l.entry) continue;
      bool dup = false;
      for (const auto& n : seen) dup = dup || SameText(n, l.name);
      if (!dup) {
        seen.push_back(l.name);
        names.Add(l.name);
      }
    }
  }
}

bool TIniFile::SectionExists(const std::string& section) { return model_.Find(section) != nullptr; }

bool TIniFile::ValueExists(const std::string& section, const std::string& name) {
  return model_.FindEntry(section, name) != nullptr;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& name,
                                 const std::string& defaultValue) {
  const Line* l = model_.FindEntry(section, name);
  return l ? l->value : defaultValue;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& name, int32_t defaultValue) {
  const Line* l = model_.FindEntry(section, name);
  int32_t v;
  return l && TryIniStrToInt(l->value, v) ? v : defaultValue;
}

void TIniFile::Apply(Model& model, const Op& op) {
  switch (op.kind) {
    case OpKind::WriteString:
      model.Write(op.section, op.name, op.text);
      break;
    case OpKind::WriteInteger:
      model.Write(op.section, op.name, std::to_string(op.number));
      break;
    case OpKind::EraseSection:
      model.Erase(op.section);
      break;
    case OpKind::DeleteKey:
      model.DeleteKey(op.section, op.name);
      break;
  }
}

void TIniFile::WriteString(const std::string& section, const std::string& name, const std::string& value) {
  CheckSectionName(section);
  CheckEntryName(name);
  if (HasLineBreak(value)) throw EIniFileError("An INI value cannot contain a line break (entry " + Trim(name) + ")");
  ops_.push_back(Op{OpKind::WriteString, section, name, value, 0});
  Apply(model_, ops_.back());
}

void TIniFile::WriteInteger(const std::string& section, const std::string& name, int32_t value) {
  CheckSectionName(section);
  CheckEntryName(name);
  ops_.push_back(Op{OpKind::WriteInteger, section, name, "", value});
  Apply(model_, ops_.back());
}

void TIniFile::EraseSection(const std::string& section) {
  ops_.push_back(Op{OpKind::EraseSection, section, "", "", 0});
  Apply(model_, ops_.back());
}

void TIniFile::DeleteKey(const std::string& section, const std::string& name) {
  ops_.push_back(Op{OpKind::DeleteKey, section, name, "", 0});
  Apply(model_, ops_.back());
}

std::string TIniFile::Text() const { return model_.Text(); }

void TIniFile::UpdateFile() {
  if (ops_.empty()) return;
  if (file_name_.empty()) throw EFileError("Cannot write an INI file without a name");
  TStoreLock lock(file_name_, 0666);
  // Another writer may have saved since we read: start again from its file
  // and apply our changes on top. Unchanged: our view is already that.
  TFileStamp now = StampOf(file_name_);
  if (!stamp_.valid || !(now == stamp_)) {
    Model fresh;
    std::string text;
    if (ReadWholeFile(file_name_, text)) fresh.Parse(text);
    for (const Op& op : ops_) Apply(fresh, op);
    model_ = std::move(fresh);
  }
  WriteFileAtomic(file_name_, model_.Text());
  stamp_ = StampOf(file_name_);
  ops_.clear();
}

// -------------------------------------------------------- TRegistryIniFile

namespace {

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

}  // namespace

void TRegistryIniFile::Model::Parse(const std::string& text) {
  keys.clear();
  index.clear();
  Key* current = nullptr;
  for (const std::string& raw : SplitLines(text)) {
    if (raw.empty() || raw[0] == ';') continue;
    size_t pos = 1;
    std::string a, b;
    if (raw[0] == '[') {
      current = Unescape(raw, pos, ']', a) && pos == raw.size() ? &Ensure(a) : nullptr;
      continue;
    }
    if (!current || raw[0] != '"' || !Unescape(raw, pos, '"', a) || pos >= raw.size() || raw[pos] != '=') continue;
    ++pos;
    Value v;
    v.name = a;
    if (raw.compare(pos, 6, "dword:") == 0) {
      std::string hex = raw.substr(pos + 6);
      if (hex.size() != 8) continue;
      uint32_t n = 0;
      bool ok = true;
      for (char c : hex) {
        int d = HexDigit(c);
        ok = ok && d >= 0;
        n = n * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
      }
      if (!ok) continue;
      v.integer = true;
      v.number = static_cast<int32_t>(n);
    } else if (pos < raw.size() && raw[pos] == '"') {
      ++pos;
      if (!Unescape(raw, pos, '"', b) || pos != raw.size()) continue;
      v.text = b;
    } else {
      continue;
    }
    bool dup = false;
    for (const Value& e : current->values) dup = dup || SameText(e.name, v.name);
    if (!dup) current->values.push_back(std::move(v));
  }
}

std::string TRegistryIniFile::Model::Text(const std::string& keyPath) const {
  std::string out = "; Replidex per-user store, key " + Escape(keyPath, 0) + "\n";
  char buf[16];
  for (const Key& k : keys) {
    out += "[" + Escape(k.name, ']') + "]\n";
    for (const Value& v : k.values) {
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
    if (SameText(v.name, name)) return &v;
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
  if (Key* k = Find(section)) std::erase_if(k->values, [&](const Value& v) { return SameText(v.name, name); });
}

void TRegistryIniFile::Model::Reindex() {
  index.clear();
  for (size_t i = 0; i < keys.size(); ++i) index[::replidex::Key(keys[i].name)] = i;
}

std::string TRegistryIniFile::StoreFileFor(const std::string& keyPath) {
  // Percent-encoding of the upper-cased normalised path: one flat folder,
  // no '/', no "..", distinct paths never share a file.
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

TRegistryIniFile::TRegistryIniFile(const std::string& keyPath) : key_path_(NormaliseKeyPath(keyPath)) {
  file_name_ = StoreFileFor(keyPath);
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
    for (const Value& v : k->values) names.Add(v.name);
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
    case OpKind::EraseSection:
      model.Erase(op.section);
      break;
    case OpKind::DeleteKey:
      model.DeleteKey(op.section, op.name);
      break;
  }
}

void TRegistryIniFile::WriteString(const std::string& section, const std::string& name, const std::string& value) {
  ops_.push_back(Op{OpKind::WriteString, section, name, value, 0});
  Apply(model_, ops_.back());
}

void TRegistryIniFile::WriteInteger(const std::string& section, const std::string& name, int32_t value) {
  ops_.push_back(Op{OpKind::WriteInteger, section, name, "", value});
  Apply(model_, ops_.back());
}

void TRegistryIniFile::EraseSection(const std::string& section) {
  ops_.push_back(Op{OpKind::EraseSection, section, "", "", 0});
  Apply(model_, ops_.back());
}

void TRegistryIniFile::DeleteKey(const std::string& section, const std::string& name) {
  ops_.push_back(Op{OpKind::DeleteKey, section, name, "", 0});
  Apply(model_, ops_.back());
}

void TRegistryIniFile::UpdateFile() {
  if (ops_.empty()) return;
  ForceDirectories(ParentDir(file_name_), 0700);
  TStoreLock lock(file_name_, 0600);
  TFileStamp now = StampOf(file_name_);
  if (!stamp_.valid || !(now == stamp_)) {
    Model fresh;
    std::string text;
    if (ReadWholeFile(file_name_, text)) fresh.Parse(text);
    for (const Op& op : ops_) Apply(fresh, op);
    model_ = std::move(fresh);
  }
  WriteFileAtomic(file_name_, model_.Text(key_path_), 0600);
  stamp_ = StampOf(file_name_);
  ops_.clear();
}

}  // namespace replidex
