// The replidex command-line tool: administration and synchronisation of two
// Firebird databases with the Replidex components, and a self-contained demo.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Commands.h"
#include "Help.h"
#include <replidex/Nvat/Nvat.h>

using namespace replidex;
using namespace replidex::cli;

namespace {

struct TCommand {
  const char* name;
  int (*run)(TCommandContext&);
};

const TCommand kCommands[] = {
    {"demo", RunDemo},     {"config", RunConfig},       {"users", RunUsers},
    {"status", RunStatus}, {"conflicts", RunConflicts}, {"script", RunScript},
    {"sync", RunSync},     {"compare", RunCompare},     {"load", RunLoad},
};

int Dispatch(int argc, char** argv, TFirebirdEnvironment& firebird) {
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
  throw EUsage("unknown subcommand '" + name + "' (see replidex help)");
}

}  // namespace

int main(int argc, char** argv) {
  // Output goes out line by line even into a pipe, so that a watching
  // process sees progress as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TFirebirdEnvironment firebird;
  try {
    return Dispatch(argc, argv, firebird);
  } catch (const EUsage& e) {
    std::fprintf(stderr, "replidex: %s\n", OneLine(e.what()).c_str());
    return kExitUsage;
  } catch (const ECliError& e) {
    std::fprintf(stderr, "replidex: %s\n", OneLine(e.what()).c_str());
    return e.ExitStatus();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replidex: %s\n", OneLine(e.what()).c_str());
    return kExitFailed;
  }
}
