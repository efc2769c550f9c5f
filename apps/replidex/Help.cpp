// The help of one subcommand, cut from the tool's help text.
#include "Help.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "Commands.h"

namespace replidex::cli {

namespace {

// The subcommand an entry line of the help text describes: "  config init ..."
// gives "config"; lines that do not start an entry give "".
std::string EntryName(const std::string& line) {
  if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] < 'a' || line[2] > 'z') return "";
  size_t end = line.find_first_of(" [", 2);
  return line.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

bool IsContinuation(const std::string& line) { return line.size() > 3 && line.compare(0, 3, "   ") == 0; }

}  // namespace

std::string SubcommandHelp(const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(UsageText());
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::string usage;  // the "Usage:" line with SUBCOMMAND replaced by the name
  std::string entries;
  std::string tail;  // from "Common options:" to the end
  bool inEntry = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("Usage: ", 0) == 0) {
      usage = line;
      size_t at = usage.find("SUBCOMMAND");
      if (at != std::string::npos) usage.replace(at, 10, name);
      continue;
    }
    if (line.rfind("Common options:", 0) == 0) {
      for (size_t j = i; j < lines.size(); ++j) tail += lines[j] + "\n";
      break;
    }
    std::string entry = EntryName(line);
    if (!entry.empty()) inEntry = entry == name;
    else if (!IsContinuation(line)) inEntry = false;
    if (inEntry) entries += line + "\n";
  }
  if (entries.empty()) return "";
  return usage + "\n\n" + entries + "\n" + tail;
}

int PrintSubcommandHelp(const std::string& name) {
  std::string help = SubcommandHelp(name);
  if (help.empty()) throw EUsage("no help for '" + name + "': no such subcommand (see replidex help)");
  std::fputs(help.c_str(), stdout);
  return kExitOk;
}

bool AsksForHelp(int count, char** words) {
  for (int i = 0; i < count; ++i) {
    std::string w = words[i];
    if (w == "--") return false;
    if (w == "-h" || w == "--help") return true;
  }
  return false;
}

}  // namespace replidex::cli
