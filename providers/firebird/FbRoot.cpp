// The private Firebird root: the installed engine seen through links, with a
// firebird.conf of our own.
#include <unistd.h>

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

// Another process may use the root while this one prepares it (the engine
// loaded, its files mapped): nothing is rewritten in place. Each file and
// link is made under a name of this process's and renamed over the old one,
// so that a reader finds the old one or the new one, whole, and a mapping
// of the old one stays valid.
fs::path Beside(const fs::path& path) {
  return path.parent_path() / (path.filename().string() + ".new-" + std::to_string(::getpid()));
}

void Replace(const fs::path& fresh, const fs::path& path) {
  std::error_code ec;
  fs::rename(fresh, path, ec);
  if (ec) {
    fs::remove(fresh, ec);
    throw Exception("Cannot replace " + path.string());
  }
}

void Link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == target) return;
  const fs::path fresh = Beside(link);
  fs::remove(fresh, ec);
  fs::create_symlink(target, fresh, ec);
  if (ec) throw Exception("Cannot create the link " + link.string() + ": " + ec.message());
  Replace(fresh, link);
}

void Copy(const fs::path& from, const fs::path& to) {
  const fs::path fresh = Beside(to);
  std::error_code ec;
  fs::copy_file(from, fresh, fs::copy_options::overwrite_existing, ec);
  if (ec) throw Exception("Cannot copy " + from.string() + ": " + ec.message());
  Replace(fresh, to);
}

void Write(const fs::path& path, const std::string& text) {
  const fs::path fresh = Beside(path);
  {
    std::ofstream out(fresh, std::ios::trunc);
    out << text;
    if (!out) throw Exception("Cannot write " + path.string());
  }
  Replace(fresh, path);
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
  for (const char* name : {"libfbintl.so", "fbintl.conf"}) Copy(engine / "intl" / name, intl / name);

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

  Write(root / "firebird.conf", conf.str());
  if (!fs::exists(root / "databases.conf")) Write(root / "databases.conf", "# Aliases of this private root\n");
}

void UsePrivateFirebirdRoot(const std::string& dir, const std::vector<std::string>& extraConf) {
  PrepareFirebirdRoot(dir, extraConf);
  std::string lock = (fs::path(dir) / "lock").string();
  ::setenv("FIREBIRD", dir.c_str(), 1);
  ::setenv("FIREBIRD_LOCK", lock.c_str(), 1);
}

}  // namespace replidex
