#include <replidex/Platform/Streaming.h>

#include <map>
#include <memory>

#include <replidex/Platform/DataProtection.h>
#include <replidex/Platform/Strings.h>
#include <replidex/Platform/Variant.h>

namespace replidex {

void TFiler::Property(const std::string& name, std::string& field) {
  StringProperty(
      name, [&field] { return field; }, [&field](const std::string& v) { field = v; });
}

void TFiler::Property(const std::string& name, int& field) {
  IntegerProperty(
      name, [&field] { return static_cast<int64_t>(field); }, [&field](int64_t v) { field = static_cast<int>(v); });
}

void TFiler::Property(const std::string& name, bool& field) {
  BooleanProperty(
      name, [&field] { return field; }, [&field](bool v) { field = v; });
}

void TFiler::Secret(const std::string& name, std::string& field) {
  SecretProperty(
      name, [&field] { return field; }, [&field](const std::string& v) { field = v; });
}

namespace {

// Printable runs go in quotes with inner quotes doubled, and control characters become # plus
// their decimal code outside the quotes. For example a, line feed, b gives 'a'#10'b'. No raw line
// break is left, which the line-based reader depends on.
std::string QuoteString(const std::string& s) {
  std::string out;
  bool open = false;
  for (unsigned char c : s) {
    // The unsigned type of c matters here: bytes from 0x80 up would compare below 0x20 as a signed
    // char. They are written unchanged inside quotes.
    if (c < 0x20 || c == 0x7f) {
      if (open) out += '\'';
      open = false;
      out += "#" + std::to_string(c);
    } else {
      if (!open) out += '\'';
      open = true;
      if (c == '\'') out += '\'';
      out += static_cast<char>(c);
    }
  }
  if (open) out += '\'';
  // An empty string still needs a token, because UnquoteString rejects empty text.
  if (out.empty()) out = "''";
  return out;
}

// Inverse of QuoteString: quoted runs and # codes may follow each other in any order, but nothing
// may stand between them, not even a blank. On false, out may hold the part decoded so far.
bool UnquoteString(const std::string& text, std::string& out) {
  out.clear();
  size_t i = 0;
  if (text.empty()) return false;
  while (i < text.size()) {
    if (text[i] == '\'') {
      ++i;
      for (;;) {
        if (i >= text.size()) return false;
        if (text[i] == '\'') {
          // A doubled quote is one literal quote and the run goes on; a single one ends the run.
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            out += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out += text[i++];
      }
    } else if (text[i] == '#') {
      size_t j = ++i;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      // At least one digit and at most three, which also keeps stoi from overflowing. #255 passes,
      // while #256 fails the range check below.
      if (j == i || j - i > 3) return false;
      int code = std::stoi(text.substr(i, j - i));
      if (code > 255) return false;
      out += static_cast<char>(code);
      i = j;
    } else {
      return false;
    }
  }
  return true;
}

class TWriter : public TFiler {
 public:
  explicit TWriter(std::string& out) : out_(out) {}

  void StringProperty(const std::string& name, std::function<std::string()> get,
                      std::function<void(const std::string&)>) override {
    Line(name, QuoteString(get()));
  }
  void IntegerProperty(const std::string& name, std::function<int64_t()> get, std::function<void(int64_t)>) override {
    Line(name, std::to_string(get()));
  }
  void BooleanProperty(const std::string& name, std::function<bool()> get, std::function<void(bool)>) override {
    Line(name, get() ? "True" : "False");
  }
  void EnumProperty(const std::string& name, const std::vector<std::string>& identifiers, std::function<int()> get,
                    std::function<void(int)>) override {
    int v = get();
    Line(name,
         v >= 0 && v < static_cast<int>(identifiers.size()) ? identifiers[static_cast<size_t>(v)] : std::to_string(v));
  }
  void SecretProperty(const std::string& name, std::function<std::string()> get,
                      std::function<void(const std::string&)>) override {
    Line(name, QuoteString(ProtectString(get())));
  }
  void ComponentProperty(const std::string& name, std::function<TComponent*()> get,
                         std::function<void(TComponent*)>) override {
    TComponent* c = get();
    if (c && !c->GetName().empty()) Line(name, c->GetName());
  }
  void ObjectProperty(const std::string& name, TPersistent* object) override {
    if (!object) return;
    std::string saved = prefix_;
    prefix_ += name + ".";
    object->DefineProperties(*this);
    prefix_ = saved;
  }

 private:
  void Line(const std::string& name, const std::string& value) { out_ += "  " + prefix_ + name + " = " + value + "\n"; }
  std::string& out_;
  std::string prefix_;
};

// One parsed line. The name keeps its spelling for error messages, while the map key is the
// upper-cased name.
struct Entry {
  std::string name;
  std::string value;
  bool used = false;
};

// A reference to connect after every block is applied. The setter runs once DefineProperties has
// returned, so it must not capture that call's locals by reference.
struct Fixup {
  TComponent* component;
  std::string property;
  std::string target;
  std::function<void(TComponent*)> set;
};

class TReader : public TFiler {
 public:
  TReader(TComponent* component, std::map<std::string, Entry>& entries, std::vector<Fixup>& fixups)
      : component_(component), entries_(entries), fixups_(fixups) {}

  void StringProperty(const std::string& name, std::function<std::string()>,
                      std::function<void(const std::string&)> set) override {
    // An absent property skips the setter, so the component keeps its current value.
    if (Entry* e = Take(name)) set(String(*e));
  }
  void IntegerProperty(const std::string& name, std::function<int64_t()>, std::function<void(int64_t)> set) override {
    if (Entry* e = Take(name)) {
      int64_t v;
      if (!TryStrToInt64(e->value, v)) Bad(*e, "an integer");
      set(v);
    }
  }
  void BooleanProperty(const std::string& name, std::function<bool()>, std::function<void(bool)> set) override {
    if (Entry* e = Take(name)) {
      if (SameText(e->value, "True")) set(true);
      else if (SameText(e->value, "False")) set(false);
      else Bad(*e, "True or False");
    }
  }
  void EnumProperty(const std::string& name, const std::vector<std::string>& identifiers, std::function<int()>,
                    std::function<void(int)> set) override {
    if (Entry* e = Take(name)) {
      for (size_t i = 0; i < identifiers.size(); ++i)
        if (SameText(identifiers[i], e->value)) return set(static_cast<int>(i));
      Bad(*e, "one of its identifiers");
    }
  }
  void SecretProperty(const std::string& name, std::function<std::string()>,
                      std::function<void(const std::string&)> set) override {
    if (Entry* e = Take(name)) {
      std::string text = String(*e);
      try {
        set(ReadSecretText(text));
      } catch (const EDataProtectionError& err) {
        // Raised again under the same type, with the property and component added to the message.
        throw EDataProtectionError("Property " + e->name + " of " + component_->GetName() + ": " + err.Message());
      }
    }
  }
  void ComponentProperty(const std::string& name, std::function<TComponent*()>,
                         std::function<void(TComponent*)> set) override {
    if (Entry* e = Take(name)) {
      if (SameText(e->value, "nil")) return;
      fixups_.push_back(Fixup{component_, e->name, e->value, std::move(set)});
    }
  }
  void ObjectProperty(const std::string& name, TPersistent* object) override {
    if (!object) return;
    std::string saved = prefix_;
    prefix_ += name + ".";
    object->DefineProperties(*this);
    prefix_ = saved;
  }

 private:
  // Finds an entry by its full dotted name, ignoring case, and marks it used. Entries left
  // unmarked are later reported as unknown properties.
  Entry* Take(const std::string& name) {
    auto it = entries_.find(UpperCase(prefix_ + name));
    if (it == entries_.end()) return nullptr;
    it->second.used = true;
    return &it->second;
  }
  std::string String(const Entry& e) {
    std::string s;
    if (!UnquoteString(e.value, s)) Bad(e, "a quoted string");
    return s;
  }
  // Being noreturn, it lets callers go on to use a parsed value without a separate error path.
  [[noreturn]] void Bad(const Entry& e, const std::string& expected) {
    throw EReadError("Invalid value for property " + e.name + " of " + component_->GetName() + " (expected " +
                     expected + ")");
  }

  TComponent* component_;
  std::map<std::string, Entry>& entries_;
  std::vector<Fixup>& fixups_;
  std::string prefix_;
};

// Names are searched in the group first, then the owner of the referring component, then that
// owner's components. The first match wins, and null means not found.
TComponent* Resolve(const std::vector<TComponent*>& group, TComponent* from, const std::string& name) {
  for (TComponent* c : group)
    if (SameText(c->GetName(), name)) return c;
  if (TComponent* owner = from->GetOwner()) {
    if (SameText(owner->GetName(), name)) return owner;
    for (int i = 0; i < owner->ComponentCount(); ++i)
      if (SameText(owner->Components(i)->GetName(), name)) return owner->Components(i);
  }
  return nullptr;
}

}  // namespace

std::string WriteComponentsSettings(const std::vector<TComponent*>& group) {
  std::string out;
  for (TComponent* c : group) {
    out += "object " + c->GetName() + "\n";
    TWriter w(out);
    c->DefineProperties(w);
    out += "end\n";
  }
  return out;
}

std::string WriteComponentSettings(TComponent& component) { return WriteComponentsSettings({&component}); }

void ReadComponentsSettings(const std::vector<TComponent*>& group, const std::string& text) {
  struct Block {
    TComponent* component;
    std::string name;
    std::map<std::string, Entry> entries;
  };
  std::vector<Block> blocks;
  Block* current = nullptr;
  TStringList lines;
  lines.SetText(text);
  int lineNo = 0;
  for (const std::string& raw : lines) {
    ++lineNo;
    std::string line = Trim(raw);
    if (line.empty()) continue;
    auto where = [&] { return " (line " + std::to_string(lineNo) + ")"; };
    if (!current) {
      // The word must stand alone or be followed by a blank, so "objects" is refused. A bare
      // "object" is accepted because an unnamed component is written that way and Trim drops the
      // trailing blank.
      if (line.size() < 6 || !SameText(line.substr(0, 6), "object") || (line.size() > 6 && line[6] != ' '))
        throw EReadError("Expected \"object <name>\"" + where());
      std::string name = Trim(line.substr(6));
      TComponent* target = nullptr;
      // A group of one takes the block whatever its name; larger groups match by name.
      if (group.size() == 1) {
        target = group[0];
      } else {
        for (TComponent* c : group)
          if (SameText(c->GetName(), name)) target = c;
      }
      if (!target) throw EReadError("No component named " + name + " to read" + where());
      blocks.push_back(Block{target, name, {}});
      // This pointer into the vector stays good because another block is pushed only after "end"
      // has cleared it.
      current = &blocks.back();
      continue;
    }
    if (SameText(line, "end")) {
      current = nullptr;
      continue;
    }
    // Splitting at the first '=' leaves later ones in the value, as in Caption = 'a=b'.
    size_t eq = line.find('=');
    if (eq == std::string::npos) throw EReadError("Expected \"name = value\"" + where());
    std::string name = Trim(line.substr(0, eq));
    // A property repeated within a block replaces the earlier one.
    current->entries[UpperCase(name)] = Entry{name, Trim(line.substr(eq + 1)), false};
  }
  if (current) throw EReadError("Missing \"end\" of object " + current->name);

  // Loading starts only after the whole text has parsed, so a syntax error changes no component.
  for (TComponent* c : group) c->BeginLoading();
  try {
    std::vector<Fixup> fixups;
    for (Block& b : blocks) {
      // A lone component takes the name in the text, before its references are resolved.
      if (group.size() == 1 && !b.name.empty()) b.component->SetName(b.name);
      TReader r(b.component, b.entries, fixups);
      b.component->DefineProperties(r);
      for (const auto& [key, e] : b.entries)
        if (!e.used) throw EReadError("Unknown property " + e.name + " of " + b.name);
    }
    for (Fixup& f : fixups) {
      TComponent* target = Resolve(group, f.component, f.target);
      if (!target)
        throw EReadError("Property " + f.property + " of " + f.component->GetName() + ": no component named " +
                         f.target);
      f.set(target);
    }
  } catch (...) {
    // Ends the loading state of the whole group on failure. Values already set are not rolled
    // back.
    for (TComponent* c : group) c->EndLoading();
    throw;
  }
  for (TComponent* c : group) c->Loaded();
}

void ReadComponentSettings(TComponent& component, const std::string& text) {
  ReadComponentsSettings({&component}, text);
}

}  // namespace replidex
