#include <replidex/Platform/Strings.h>

#include <algorithm>

#include <replidex/Platform/Exceptions.h>
#include <replidex/Platform/Variant.h>

namespace replidex {

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStringList::operator[](int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)];
}

void TStringList::Put(int index, const std::string& s) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)] = s;
}

int TStringList::Add(const std::string& s) {
  items_.push_back(s);
  return Count() - 1;
}

void TStringList::Insert(int index, const std::string& s) {
  // An index equal to Count() is legal here and appends; CheckIndex would refuse it.
  if (index < 0 || index > Count()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  items_.insert(items_.begin() + index, s);
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

void TStringList::AddStrings(const TStringList& other) {
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
}

int TStringList::IndexOf(const std::string& s) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (CaseSensitive ? items_[i] == s : SameText(items_[i], s)) return static_cast<int>(i);
  return -1;
}

// Scans from the front, so the first of several entries with the same name hides the later ones.
int TStringList::IndexOfName(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    std::string n = Names(i);
    if (CaseSensitive ? n == name : SameText(n, name)) return i;
  }
  return -1;
}

std::string TStringList::Names(int index) const {
  const std::string& s = (*this)[index];
  auto p = s.find('=');
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& s = (*this)[index];
  // Only the first equals sign splits: "a=b=c" has the name a and the value b=c.
  auto p = s.find('=');
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

std::string TStringList::Values(const std::string& name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(const std::string& name, const std::string& value) {
  int i = IndexOfName(name);
  if (i < 0) Add(name + "=" + value);
  else Put(i, name + "=" + value);
}

std::string TStringList::Text() const {
  std::string out;
  for (const auto& s : items_) {
    out += s;
    out += '\n';
  }
  return out;
}

void TStringList::SetText(const std::string& text) {
  items_.clear();
  size_t start = 0;
  // Stops once the text is used up, so a final line feed adds no extra entry: "a\n\nb\n" gives a,
  // an empty entry and b.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t len = end - start;
    if (len > 0 && text[start + len - 1] == '\r') --len;
    items_.push_back(text.substr(start, len));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

std::string TStringList::DelimitedText(char delimiter) const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) out += delimiter;
    out += items_[i];
  }
  return out;
}

void TStringList::Sort() {
  if (CaseSensitive) {
    std::stable_sort(items_.begin(), items_.end());
  } else {
    // Folds case the way SameText does; being stable, the sort leaves entries that differ only in
    // case in their previous order.
    std::stable_sort(items_.begin(), items_.end(),
                     [](const std::string& a, const std::string& b) { return UpperCase(a) < UpperCase(b); });
  }
}

}  // namespace replidex
