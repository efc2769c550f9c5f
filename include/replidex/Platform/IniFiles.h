// INI files and the per-user registry store, behind one interface.
//
//   {
//     TIniFile ini("/path/lists.ini");            // a missing file reads as empty
//     TStringList sections;
//     ini.ReadSections(sections);
//     std::string v = ini.ReadString("EMPLOYEE", "BASE_NAME", "");
//     ini.WriteInteger("EMPLOYEE", "PRIORITY", 2);
//     ini.UpdateFile();                            // writes now; errors raise here
//   }                                              // the destructor writes what is
//                                                  // still pending, ignoring errors
//   TRegistryIniFile reg("Software\\Replidex\\Configs");   // same operations
//
// Writes are kept in memory until UpdateFile (or destruction). UpdateFile
// takes a lock on the file, reads it again, applies this object's writes and
// erasures in their order and replaces the file in one step (new file, then
// rename), so a concurrent writer's other sections are kept and a crash never
// leaves a half-written file.
//
// Section and entry names are compared ignoring ASCII case and keep the case
// first written; leading and trailing blanks of names are not significant.
// Texts are 8-bit bytes, never transcoded.
//
// TIniFile text rules (reading is lenient, nothing in a damaged file makes
// it fail):
//  - lines end with LF; a CR before it is dropped;
//  - "[name]" starts a section; the name is the text between the first '['
//    and the last ']' of the line, so names holding brackets survive;
//  - a line starting with '[' but without a closing ']' is a broken header:
//    it and every line up to the next good header are kept in the file but
//    are not entries of any section;
//  - "name=value" is an entry (split at the first '='); blanks around name
//    and value are dropped, and one pair of double quotes around the value is
//    removed (values that need them are written quoted);
//  - lines without '=', lines with an empty name, ';' or '#' comments, blank
//    lines and lines before the first section are kept but are not entries;
//  - a section name met again continues the first section of that name
//    when read; each occurrence is written back where it was;
//  - every line is written back as it was read (its line ending included)
//    unless a write changes it; new lines take the file's line ending;
//  - a name met twice in a section: the first one is read; writing it
//    replaces the first and drops the others;
//  - ReadInteger takes decimal text (or 0x/$ hexadecimal) that fits 32 bits;
//    anything else gives the default;
//  - bytes outside ASCII are plain text.
// Texts that cannot be written without changing the file's structure (a line
// break in a section name, an entry name or a value; '=' in an entry name;
// an entry name starting with '[', ';' or '#'; an empty entry name) raise
// EIniFileError and change nothing. An empty file name, or the name of a
// folder, reads as empty and cannot be written.
//
// TRegistryIniFile: the store of key path P is one file under
// <UserConfigDir>/replidex/registry/ (folder mode 0700, file mode 0600). The
// key path is case-insensitive; '\' and '/' both separate its parts; empty
// parts are dropped (so "" and "\" both name the root key). Each subkey is a
// section; values are typed: strings and 32-bit integers are kept apart
// (ReadString of an integer gives its decimal text, ReadInteger of a string
// reads it as a number or gives the default). Subkey names are kept byte for
// byte, so '\', '/', brackets and line breaks in a section name are
// ordinary characters there (unlike a Windows registry, a '\' does not make a
// nested key). The file format is line based:
//    [subkey]            (with \\, \], \n, \r, \t and \xHH escapes)
//    "Name"="text"       (with \\, \", \n, \r, \t and \xHH escapes)
//    "Name"=dword:0000002a
// Comment lines (';') and blank lines are kept where they are. A line that
// does not follow the format, a subkey met twice and a value met twice make
// the store damaged: what can be read is read (a repeated subkey continues
// the first, the first of a repeated value counts), Damage() names the first
// such line, and UpdateFile refuses to write over the file (EIniFileError
// naming the file and the line), so nothing it could not read is lost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <replidex/Platform/Exceptions.h>
#include <replidex/Platform/Strings.h>

namespace replidex {

class EIniFileError : public Exception {
 public:
  using Exception::Exception;
};

class TCustomIniFile : public TObject {
 public:
  ~TCustomIniFile() override = default;

  const std::string& FileName() const { return file_name_; }

  // Section names in store order.
  virtual void ReadSections(TStringList& sections) = 0;
  // Entry names of a section in store order.
  virtual void ReadSection(const std::string& section, TStringList& names) = 0;
  virtual bool SectionExists(const std::string& section) = 0;
  virtual bool ValueExists(const std::string& section, const std::string& name) = 0;
  virtual std::string ReadString(const std::string& section, const std::string& name,
                                 const std::string& defaultValue) = 0;
  virtual int32_t ReadInteger(const std::string& section, const std::string& name, int32_t defaultValue) = 0;
  virtual void WriteString(const std::string& section, const std::string& name, const std::string& value) = 0;
  virtual void WriteInteger(const std::string& section, const std::string& name, int32_t value) = 0;
  virtual void EraseSection(const std::string& section) = 0;
  virtual void DeleteKey(const std::string& section, const std::string& name) = 0;
  // Gives a section another name, keeping everything it holds (its
  // comments and entries, in place). The new name must not be in use.
  virtual void RenameSection(const std::string& section, const std::string& newName) = 0;
  // Why the store could not be read whole ("line 7: ..."), empty when it
  // was. A store that was not read whole is never written over.
  virtual std::string Damage() const { return std::string(); }
  // Writes pending changes to the store; raises when it cannot.
  virtual void UpdateFile() = 0;
  bool Modified() const { return !ops_.empty(); }
  // Forgets the writes not yet in the store (nothing is written at
  // destruction then). The object's view keeps them.
  void DiscardChanges() { ops_.clear(); }

 protected:
  enum class OpKind { WriteString, WriteInteger, EraseSection, DeleteKey, RenameSection };
  struct Op {
    OpKind kind;
    std::string section, name, text;
    int32_t number = 0;
  };
  // Identity and version of the file as it was read (device, inode, size,
  // modification time); an unchanged file need not be read again to save.
  struct TFileStamp {
    bool valid = false;
    int64_t dev = 0, ino = 0, size = 0, mtime_sec = 0, mtime_nsec = 0;
    bool operator==(const TFileStamp&) const = default;
  };
  static TFileStamp StampOf(const std::string& path);
  // Reads the file into text, with the stamp of what was read (invalid when
  // the file changed while being read or does not exist).
  static bool ReadStamped(const std::string& path, std::string& text, TFileStamp& stamp);

  // Records a change and applies it to this object's view.
  void Record(Op op);
  // Writes the recorded changes in one step, under the file's lock, on top
  // of the file as another writer may have saved it since it was read; a
  // file that does not exist yet gets `mode`.
  void Save(unsigned mode);
  virtual void ApplyToView(const Op& op) = 0;
  // The view becomes the file read again (nullptr: there is none) with the
  // recorded changes applied on top; may refuse.
  virtual void Rebase(const std::string* text) = 0;
  // The text to write; may refuse.
  virtual std::string SavedText() = 0;

  std::string file_name_;
  std::vector<Op> ops_;
  TFileStamp stamp_;
};

// Reads a 32-bit integer from text as ReadInteger does; false when the text
// is not one.
bool TryIniStrToInt(const std::string& text, int32_t& out);

class TIniFile : public TCustomIniFile {
 public:
  explicit TIniFile(const std::string& fileName);
  ~TIniFile() override;

  void ReadSections(TStringList& sections) override;
  void ReadSection(const std::string& section, TStringList& names) override;
  bool SectionExists(const std::string& section) override;
  bool ValueExists(const std::string& section, const std::string& name) override;
  std::string ReadString(const std::string& section, const std::string& name, const std::string& defaultValue) override;
  int32_t ReadInteger(const std::string& section, const std::string& name, int32_t defaultValue) override;
  void WriteString(const std::string& section, const std::string& name, const std::string& value) override;
  void WriteInteger(const std::string& section, const std::string& name, int32_t value) override;
  void EraseSection(const std::string& section) override;
  void DeleteKey(const std::string& section, const std::string& name) override;
  void UpdateFile() override;

  // The file text as it would be written now.
  std::string Text() const;

  struct Line {
    std::string raw;
    std::string eol = "\n";  // the line's own ending ("" for a last line without one)
    bool entry = false;
    std::string name, value;
  };
  // One block of the file: a section header and its lines. A section met
  // again is a block of its own, so it is written back where it was; a
  // broken header starts an orphan block that belongs to no section.
  struct Section {
    std::string name;
    std::string header;  // the header line as it was read
    std::string header_eol = "\n";
    bool orphan = false;
    std::vector<Line> lines;
  };
  struct Model {
    std::vector<Line> preamble;
    std::vector<Section> sections;
    // upper-cased name -> positions of its blocks, in file order
    std::unordered_map<std::string, std::vector<size_t>> index;
    std::string newline = "\n";  // for new lines: the file's own ending

    void Parse(const std::string& text);
    std::string Text() const;
    std::vector<Section*> FindAll(const std::string& name);
    Section* Find(const std::string& name);
    Section& Ensure(const std::string& name);
    const Line* FindEntry(const std::string& section, const std::string& name);
    void Write(const std::string& section, const std::string& name, const std::string& value);
    void Erase(const std::string& section);
    void Rename(const std::string& section, const std::string& newName);
    void DeleteKey(const std::string& section, const std::string& name);
    void Reindex();
  };

  void RenameSection(const std::string& section, const std::string& newName) override;

 private:
  void Apply(Model& model, const Op& op);
  void ApplyToView(const Op& op) override;
  void Rebase(const std::string* text) override;
  std::string SavedText() override;
  Model model_;
};

class TRegistryIniFile : public TCustomIniFile {
 public:
  // Opens the store of the key path under the current user's root.
  explicit TRegistryIniFile(const std::string& keyPath);
  ~TRegistryIniFile() override;

  // The file that holds the store of a key path.
  static std::string StoreFileFor(const std::string& keyPath);

  void ReadSections(TStringList& sections) override;
  void ReadSection(const std::string& section, TStringList& names) override;
  bool SectionExists(const std::string& section) override;
  bool ValueExists(const std::string& section, const std::string& name) override;
  std::string ReadString(const std::string& section, const std::string& name, const std::string& defaultValue) override;
  int32_t ReadInteger(const std::string& section, const std::string& name, int32_t defaultValue) override;
  void WriteString(const std::string& section, const std::string& name, const std::string& value) override;
  void WriteInteger(const std::string& section, const std::string& name, int32_t value) override;
  void EraseSection(const std::string& section) override;
  void DeleteKey(const std::string& section, const std::string& name) override;
  void UpdateFile() override;

  const std::string& KeyPath() const { return key_path_; }
  // Whether a stored value is an integer (false also when it is missing).
  bool IsIntegerValue(const std::string& section, const std::string& name);

  // A named value, or a comment or blank line kept in place (comment: its
  // raw line in text).
  struct Value {
    std::string name;
    bool integer = false;
    std::string text;
    int32_t number = 0;
    bool comment = false;
  };
  struct Key {
    std::string name;
    std::vector<Value> values;
  };
  struct Model {
    std::vector<Key> keys;
    std::unordered_map<std::string, size_t> index;
    std::vector<std::string> preamble;  // comments before the first subkey
    std::string damage;                 // the first line not understood

    void Parse(const std::string& text);
    std::string Text(const std::string& keyPath) const;
    Key* Find(const std::string& name);
    Key& Ensure(const std::string& name);
    Value* FindValue(const std::string& section, const std::string& name);
    void Set(const std::string& section, const Value& value);
    void Erase(const std::string& section);
    void Rename(const std::string& section, const std::string& newName);
    void DeleteKey(const std::string& section, const std::string& name);
    void Reindex();
  };

  void RenameSection(const std::string& section, const std::string& newName) override;
  std::string Damage() const override { return model_.damage; }

 private:
  [[noreturn]] void RefuseDamaged(const std::string& damage);
  void Apply(Model& model, const Op& op);
  void ApplyToView(const Op& op) override;
  void Rebase(const std::string* text) override;
  std::string SavedText() override;
  std::string key_path_;
  Model model_;
};

}  // namespace replidex
