// The help of one subcommand, cut from the tool's help text, so that the two
// never disagree.
#pragma once

#include <string>

namespace replidex::cli {

// The entries of the help text for one subcommand (every line that starts
// with it, with its continuation lines), followed by the common options and
// the exit statuses. Empty when the help text has no entry for it.
std::string SubcommandHelp(const std::string& name);

// Prints the help of a subcommand on standard output (exit status 0); raises
// EUsage for a name the help text does not know.
int PrintSubcommandHelp(const std::string& name);

// True when one of the words (up to a "--") is -h or --help.
bool AsksForHelp(int count, char** words);

}  // namespace replidex::cli
