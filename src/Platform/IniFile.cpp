// TIniFile: an INI file read leniently and written back line for line.
#include <replidex/Platform/IniFiles.h>

#include <sys/stat.h>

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
  Record(Op{OpKind::RenameSection, section, "", newName, 0});
}

void TIniFile::WriteString(const std::string& section, const std::string& name, const std::string& value) {
  CheckSectionName(section);
  CheckEntryName(name);
  if (HasLineBreak(value)) throw EIniFileError("An INI value cannot contain a line break (entry " + Trim(name) + ")");
  Record(Op{OpKind::WriteString, section, name, value, 0});
}

void TIniFile::WriteInteger(const std::string& section, const std::string& name, int32_t value) {
  CheckSectionName(section);
  CheckEntryName(name);
  Record(Op{OpKind::WriteInteger, section, name, "", value});
}

void TIniFile::EraseSection(const std::string& section) { Record(Op{OpKind::EraseSection, section, "", "", 0}); }

void TIniFile::DeleteKey(const std::string& section, const std::string& name) {
  Record(Op{OpKind::DeleteKey, section, name, "", 0});
}

std::string TIniFile::Text() const { return model_.Text(); }
void TIniFile::ApplyToView(const Op& op) { Apply(model_, op); }

void TIniFile::UpdateFile() {
  if (ops_.empty()) return;
  if (file_name_.empty()) throw EFileError("Cannot write an INI file without a name");
  Save(0666);
}

void TIniFile::Rebase(const std::string* text) {
  Model fresh;
  if (text) fresh.Parse(*text);
  for (const Op& op : ops_) Apply(fresh, op);
  model_ = std::move(fresh);
}

std::string TIniFile::SavedText() { return model_.Text(); }

}  // namespace replidex
