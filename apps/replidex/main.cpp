// The replidex command-line tool: administration and synchronisation of two
// Firebird databases with the Replidex components, and a self-contained demo.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "Commands.h"
#include "Help.h"
#include <replidex/Nvat/Nvat.h>

using namespace replidex;
using namespace replidex::cli;

namespace {

// Ties a subcommand word to its handler, whose return value becomes the exit status of the
// process.
struct TCommand {
  const char* name;
  int (*run)(TCommandContext&);
};

const TCommand kCommands[] = {
    {"demo", RunDemo},           {"config", RunConfig}, {"users", RunUsers}, {"status", RunStatus},
    {"conflicts", RunConflicts}, {"script", RunScript}, {"sync", RunSync},   {"compare", RunCompare},
    {"load", RunLoad},           {"log", RunLog},       {"serve", RunServe}, {"keys", RunKeys},
};

// -q/--quiet and -v/--verbose, wherever they stand before a "--", are the
// tool's; the rest of the words go on.
std::vector<std::string> TakeVerbosity(int argc, char** argv) {
  bool quiet = false, verbose = false, ended = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string w = argv[i];
    if (w == "--") ended = true;
    if (!ended && (w == "-q" || w == "--quiet")) quiet = true;
    else if (!ended && (w == "-v" || w == "--verbose")) verbose = true;
    else words.push_back(w);
  }
  if (quiet && verbose) throw EUsage("-q (--quiet) and -v (--verbose) exclude each other");
  SetVerbosity(quiet, verbose);
  return words;
}

// How many letters to insert, delete or replace to make one word the other:
// a mistyped subcommand is a letter or two away from the one meant.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

int Dispatch(const std::vector<std::string>& args, TFirebirdEnvironment& firebird) {
  // As the rest of the tool reads them: argv[0] first.
  std::vector<char*> argvs;
  static char program[] = "replidex";
  argvs.push_back(program);
  for (const auto& a : args) argvs.push_back(const_cast<char*>(a.c_str()));
  const int argc = static_cast<int>(argvs.size());
  char** argv = argvs.data();
  std::vector<std::string> leading;  // options given before the subcommand
  int i = 1;
  for (; i < argc; ++i) {
    std::string w = argv[i];
    if (w == "-h" || w == "--help") {
      std::fputs(UsageText(), stdout);
      return kExitOk;
    }
    if (w == "--version") {
      std::printf("replidex %s\n", Version().c_str());
      return kExitOk;
    }
    if (w.size() < 2 || w[0] != '-') break;
    leading.push_back(w);
    if ((w == "--config" || w == "--name") && i + 1 < argc) leading.push_back(argv[++i]);
  }
  if (i >= argc) {
    if (!leading.empty()) throw EUsage("no subcommand given (see replidex help)");
    std::fputs(UsageText(), stderr);
    return kExitUsage;
  }
  std::string name = argv[i++];
  if (name == "help") {
    if (i < argc) return PrintSubcommandHelp(argv[i]);
    std::fputs(UsageText(), stdout);
    return kExitOk;
  }
  for (const TCommand& c : kCommands) {
    if (name != c.name) continue;
    if (AsksForHelp(argc - i, argv + i)) return PrintSubcommandHelp(name);
    TCommandContext ctx;
    ctx.command = name;
    ctx.firebird = &firebird;
    ctx.words = leading;
    for (; i < argc; ++i) ctx.words.push_back(argv[i]);
    return c.run(ctx);
  }
  std::string near;
  size_t nearest = 3;  // more letters away is no typing slip
  for (const TCommand& c : kCommands) {
    const size_t d = Distance(name, c.name);
    if (d < nearest) {
      nearest = d;
      near = c.name;
    }
  }
  throw EUsage("unknown subcommand '" + name + "'" + (near.empty() ? "" : "; did you mean '" + near + "'?") +
               " (the subcommands are in 'replidex help')");
}

}  // namespace

int main(int argc, char** argv) {
  // Output goes out line by line even into a pipe, so that a watching
  // process sees progress as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The Firebird client would take a login and a password from these when
  // a connection has none: the tool uses the configured logins and their
  // stored passwords only.
  ::unsetenv("ISC_USER");
  ::unsetenv("ISC_PASSWORD");
  TFirebirdEnvironment firebird;
  try {
    return Dispatch(TakeVerbosity(argc, argv), firebird);
  } catch (const EUsage& e) {
    ErrorLine(OneLine(e.what()));
    return kExitUsage;
  } catch (const ECliError& e) {
    ErrorLine(OneLine(e.what()));
    return e.ExitStatus();
  } catch (const std::exception& e) {
    ErrorLine(OneLine(e.what()));
    return kExitFailed;
  }
}
