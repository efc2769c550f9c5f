#include <replidex/Platform/IniFiles.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files.h"
#include <replidex/Platform/Variant.h>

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

struct TRawLine {
  std::string text;  // without its line ending
  std::string eol;   // "\n", "\r\n", or "" for a last line without one
};

std::vector<TRawLine> SplitRawLines(const std::string& text) {
  std::vector<TRawLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    TRawLine l;
    if (end == std::string::npos) {
      l.text = text.substr(start);
      start = text.size();
    } else {
      l.text = text.substr(start, end - start);
      l.eol = "\n";
      start = end + 1;
      if (!l.text.empty() && l.text.back() == '\r') {
        l.text.pop_back();
        l.eol = "\r\n";
      }
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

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
      fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
      if (fd_ < 0) throw EFileError("Cannot write \"" + path + "\": " + std::strerror(errno));
      struct stat own;
      if (::fstat(fd_, &own) != 0 || !S_ISREG(own.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw EFileError("Cannot write \"" + path + "\": not a regular file");
      }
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
  newline = "\n";
  Section* current = nullptr;
  bool first = true;
  for (TRawLine& rl : SplitRawLines(text)) {
    if (first && rl.eol == "\r\n") newline = "\r\n";
    first = false;
    std::string t = Trim(rl.text);
    if (!t.empty() && t[0] == '[') {
      size_t close = t.rfind(']');
      Section s;
      s.header = rl.text;
      s.header_eol = rl.eol;
      if (close != std::string::npos && close > 0) {
        s.name = Trim(t.substr(1, close - 1));
      } else {
        // A broken header: it and its lines up to the next good header are
        // kept where they are, as entries of no section.
        s.orphan = true;
      }
      sections.push_back(std::move(s));
      current = &sections.back();
      continue;
    }
    Line line;
    line.raw = rl.text;
    line.eol = rl.eol;
    if (current && !current->orphan && !t.empty() && t[0] != ';' && t[0] != '#') {
      size_t eq = rl.text.find('=');
      if (eq != std::string::npos) {
        std::string name = Trim(rl.text.substr(0, eq));
        if (!name.empty()) {
          line.entry = true;
          line.name = name;
          line.value = UnquoteIniValue(TrimBlanks(rl.text.substr(eq + 1)));
        }
      }
    }
    (current ? current->lines : preamble).push_back(std::move(line));
  }
  Reindex();
}

std::string TIniFile::Model::Text() const {
  std::string out;
  // A last line written without a line ending gets one when more follows.
  auto add = [&](const std::string& raw, const std::string& eol) {
    if (!out.empty() && out.back() != '\n') out += newline;
    out += raw;
    out += eol;
  };
  for (const Line& l : preamble) add(l.raw, l.eol);
  for (const Section& s : sections) {
    add(s.header, s.header_eol);
    for (const Line& l : s.lines) add(l.raw, l.eol);
  }
  return out;
}

std::vector<TIniFile::Section*> TIniFile::Model::FindAll(const std::string& name) {
  std::vector<Section*> out;
  auto it = index.find(Key(Trim(name)));
  if (it != index.end())
    for (size_t i : it->second) out.push_back(&sections[i]);
  return out;
}

TIniFile::Section* TIniFile::Model::Find(const std::string& name) {
  auto it = index.find(Key(Trim(name)));
  return it == index.end() ? nullptr : &sections[it->second.front()];
}

TIniFile::Section& TIniFile::Model::Ensure(const std::string& name) {
  if (Section* s = Find(name)) return *s;
  Section s;
  s.name = Trim(name);
  s.header = "[" + s.name + "]";
  s.header_eol = newline;
  sections.push_back(std::move(s));
  index[Key(sections.back().name)].push_back(sections.size() - 1);
  return sections.back();
}

const TIniFile::Line* TIniFile::Model::FindEntry(const std::string& section, const std::string& name) {
  std::string n = Trim(name);
  for (Section* s : FindAll(section))
    for (const Line& l : s->lines)
      if (l.entry && SameText(l.name, n)) return &l;
  return nullptr;
}

void TIniFile::Model::Write(const std::string& section, const std::string& name, const std::string& value) {
  Section& first = Ensure(section);
  std::string n = Trim(name);
  std::string raw = n + "=" + QuoteIniValue(value);
  bool done = false;
  // The entry that is read (the first one, in whichever occurrence of the
  // section) takes the value; repeats of it, never read, go.
  for (Section* s : FindAll(section)) {
    for (size_t i = 0; i < s->lines.size();) {
      Line& l = s->lines[i];
      if (l.entry && SameText(l.name, n)) {
        if (!done) {
          l.raw = raw;
          l.value = value;
          done = true;
        } else {
          s->lines.erase(s->lines.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
      }
      ++i;
    }
  }
  if (done) return;
  // New entries go after the last entry of the section's first occurrence,
  // before trailing blank lines and comments.
  Section& s = first;
  size_t pos = s.lines.size();
  while (pos > 0 && !s.lines[pos - 1].entry) --pos;
  if (pos == 0) {
    pos = s.lines.size();
    while (pos > 0 && Trim(s.lines[pos - 1].raw).empty()) --pos;
  }
  Line l;
  l.raw = raw;
  l.eol = newline;
  l.entry = true;
  l.name = n;
  l.value = value;
  // Following a last line that had no line ending, this one ends the file.
  if (pos > 0 && s.lines[pos - 1].eol.empty()) {
    s.lines[pos - 1].eol = newline;
    l.eol.clear();
  } else if (pos == 0 && s.header_eol.empty()) {
    s.header_eol = newline;
    l.eol.clear();
  }
  s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(pos), std::move(l));
}

void TIniFile::Model::Erase(const std::string& section) {
  auto it = index.find(Key(Trim(section)));
  if (it == index.end()) return;
  std::vector<size_t> gone = it->second;
  for (auto i = gone.rbegin(); i != gone.rend(); ++i)
    sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(*i));
  Reindex();
}

void TIniFile::Model::Rename(const std::string& section, const std::string& newName) {
  std::string n = Trim(newName);
  for (Section* s : FindAll(section)) {
    s->name = n;
    s->header = "[" + n + "]";
  }
  Reindex();
}

void TIniFile::Model::DeleteKey(const std::string& section, const std::string& name) {
  std::string n = Trim(name);
  for (Section* s : FindAll(section))
    std::erase_if(s->lines, [&](const Line& l) { return l.entry && SameText(l.name, n); });
}

void TIniFile::Model::Reindex() {
  index.clear();
  for (size_t i = 0; i < sections.size(); ++i)
    if (!sections[i].orphan) index[Key(sections[i].name)].push_back(i);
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
  for (size_t i = 0; i < model_.sections.size(); ++i) {
    const Section& s = model_.sections[i];
    // A section met again is listed once, where it first appears.
    if (!s.orphan && model_.index[Key(s.name)].front() == i) sections.Add(s.name);
  }
}

void TIniFile::ReadSection(const std::string& section, TStringList& names) {
  names.Clear();
  std::vector<std::string> seen;
  for (Section* s : model_.FindAll(section)) {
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

std::string TIniFile::ReadString(const std::string& section, const std::string& name, const std::string& defaultValue) {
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
    case OpKind::WriteString: model.Write(op.section, op.name, op.text); break;
    case OpKind::WriteInteger: model.Write(op.section, op.name, std::to_string(op.number)); break;
    case OpKind::EraseSection: model.Erase(op.section); break;
    case OpKind::DeleteKey: model.DeleteKey(op.section, op.name); break;
    case OpKind::RenameSection: model.Rename(op.section, op.text); break;
  }
}

void TIniFile::RenameSection(const std::string& section, const std::string& newName) {
  CheckSectionName(newName);
  ops_.push_back(Op{OpKind::RenameSection, section, "", newName, 0});
  Apply(model_, ops_.back());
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

namespace {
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
  ops_.push_back(Op{OpKind::RenameSection, section, "", newName, 0});
  Apply(model_, ops_.back());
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

void TRegistryIniFile::RefuseDamaged(const std::string& damage) {
  throw EIniFileError("The per-user store \"" + file_name_ + "\" cannot be read whole (" + damage +
                      "); it is left as it is and nothing was written");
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
    if (!fresh.damage.empty()) RefuseDamaged(fresh.damage);
    for (const Op& op : ops_) Apply(fresh, op);
    model_ = std::move(fresh);
  }
  if (!model_.damage.empty()) RefuseDamaged(model_.damage);
  WriteFileAtomic(file_name_, model_.Text(key_path_), 0600);
  stamp_ = StampOf(file_name_);
  ops_.clear();
}

}  // namespace replidex
