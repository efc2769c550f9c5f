// An ordered list of strings, with Name=Value access.
#pragma once

#include <string>
#include <vector>

#include <replidex/Platform/Component.h>

namespace replidex {

class TStringList : public TPersistent {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> items) : items_(items) {}

  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& operator[](int index) const;
  const std::string& Strings(int index) const { return (*this)[index]; }
  void Put(int index, const std::string& s);

  int Add(const std::string& s);
  void Insert(int index, const std::string& s);
  void Delete(int index);
  void Clear() { items_.clear(); }
  void Assign(const TStringList& other) { items_ = other.items_; }
  void AddStrings(const TStringList& other);

  // Position of the first entry equal to s (case-insensitive for ASCII unless
  // CaseSensitive), -1 if none.
  int IndexOf(const std::string& s) const;
  // Position of the first entry "name=…" whose name matches, -1 if none.
  int IndexOfName(const std::string& name) const;
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  std::string Values(const std::string& name) const;
  void SetValue(const std::string& name, const std::string& value);

  // All entries, each followed by a line feed.
  std::string Text() const;
  // Replaces the entries with the lines of text (LF or CRLF separated).
  void SetText(const std::string& text);
  // Entries joined by the delimiter.
  std::string DelimitedText(char delimiter) const;

  void Sort();
  bool CaseSensitive = false;

  const std::vector<std::string>& Items() const { return items_; }
  std::vector<std::string>::const_iterator begin() const { return items_.begin(); }
  std::vector<std::string>::const_iterator end() const { return items_.end(); }

 private:
  void CheckIndex(int index) const;
  std::vector<std::string> items_;
};

using TStrings = TStringList;

}  // namespace replidex
