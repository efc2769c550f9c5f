// The private Firebird root: the installed engine seen through links, with a
// firebird.conf of our own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <replidex/firebird/FbProvider.h>

namespace replidex {

namespace fs = std::filesystem;

namespace {
const char* const kEngineDir = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
const char* const kSystemConf = "/etc/firebird/3.0/firebird.conf";

// The key of a "Key = value" line, empty for comments and blank lines.
std::string ConfKey(const std::string& line) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == '#') return std::string();
  size_t eq = t.find('=');
  if (eq == std::string::npos) return std::string();
  return UpperCase(Trim(t.substr(0, eq)));
}

void Link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  if (ec) throw Exception("Cannot create the link " + link.string() + ": " + ec.message());
}
}  // namespace

void PrepareFirebirdRoot(const std::string& dir, const std::vector<std::string>& extraConf) {
  fs::path root(dir);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw Exception("Cannot create the Firebird root " + dir + ": " + ec.message());
  fs::create_directories(root / "lock", ec);
  fs::path engine(kEngineDir);
  for (const char* name : {"UDF", "firebird.msg", "lib", "plugins", "plugins.conf"}) Link(engine / name, root / name);
  // The character-set module is copied: the engine does not accept it through
  // a link (WIN1252 and the other fbintl sets would then be "not defined").
  fs::path intl = root / "intl";
  if (fs::is_symlink(intl)) fs::remove(intl, ec);
  fs::create_directories(intl, ec);
  for (const char* name : {"libfbintl.so", "fbintl.conf"}) {
    fs::copy_file(engine / "intl" / name, intl / name, fs::copy_options::overwrite_existing, ec);
    if (ec) throw Exception("Cannot copy " + (engine / "intl" / name).string() + ": " + ec.message());
  }

  // A line of extraConf replaces an earlier one of the same key (the default
  // UdfAccess among them).
  std::vector<std::string> settings;
  std::set<std::string> overridden;
  std::vector<std::string> given = {"UdfAccess = Restrict UDF"};
  given.insert(given.end(), extraConf.begin(), extraConf.end());
  for (auto it = given.rbegin(); it != given.rend(); ++it)
    if (overridden.insert(ConfKey(*it)).second || ConfKey(*it).empty()) settings.insert(settings.begin(), *it);

  std::ifstream in(kSystemConf);
  if (!in) throw Exception(std::string("Cannot read ") + kSystemConf);
  std::ostringstream conf;
  std::string line;
  while (std::getline(in, line))
    if (!overridden.count(ConfKey(line))) conf << line << '\n';
  conf << "\n# Settings of this private root\n";
  for (const auto& s : settings) conf << s << '\n';

  std::ofstream out(root / "firebird.conf", std::ios::trunc);
  out << conf.str();
  if (!out) throw Exception("Cannot write " + (root / "firebird.conf").string());
  if (!fs::exists(root / "databases.conf")) {
    std::ofstream db(root / "databases.conf");
    db << "# Aliases of this private root\n";
  }
}

void UsePrivateFirebirdRoot(const std::string& dir, const std::vector<std::string>& extraConf) {
  PrepareFirebirdRoot(dir, extraConf);
  std::string lock = (fs::path(dir) / "lock").string();
  ::setenv("FIREBIRD", dir.c_str(), 1);
  ::setenv("FIREBIRD_LOCK", lock.c_str(), 1);
}

}  // namespace replidex
