#include <replidex/Platform/Catalogue.h>

#include <algorithm>
#include <map>

namespace replidex {

namespace {
// The one piece of process-wide state of the platform layer.
std::map<std::string, std::vector<std::string>>& Pages() {
  static std::map<std::string, std::vector<std::string>> pages;
  return pages;
}
}  // namespace

void RegisterComponents(const std::string& page, const std::vector<std::string>& classNames) {
  // Indexing creates the page even when classNames is empty, which is why RegisteredPages skips
  // empty lists.
  auto& list = Pages()[page];
  for (const auto& name : classNames)
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

std::vector<std::string> RegisteredComponents(const std::string& page) {
  // Uses find, since indexing would add the page that is asked about.
  auto it = Pages().find(page);
  return it == Pages().end() ? std::vector<std::string>() : it->second;
}

std::vector<std::string> RegisteredPages() {
  std::vector<std::string> out;
  for (const auto& [name, list] : Pages())
    if (!list.empty()) out.push_back(name);
  return out;
}

}  // namespace replidex
