// Shared pieces of the replidex command-line tool: exit statuses, the error
// convention, option parsing, console input and output.
#pragma once

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <replidex/Platform/Exceptions.h>

namespace replidex::cli {

// Exit statuses of every subcommand (the table in docs/tool.md).
enum TExitCode : int {
  kExitOk = 0,       // done; sync: every line replicated; status: healthy; compare: equal
  kExitPartial = 1,  // sync: lines failed or in conflict; status: attention; compare: tables differ
  kExitUsage = 2,    // the command line is wrong
  kExitFailed = 3,   // cannot start: nothing was done (a database cannot be opened, a login refused, ...)
  kExitStopped = 4,  // a run that had begun was stopped or ended on an error; the rest is left for the next run
  kExitConfig = 5,   // the configuration is missing, unreadable or incomplete: retrying without a change cannot help
};

// The worse of two exit statuses of configurations run together: a stop or a
// configuration that cannot be used outweighs one that could not start, which
// outweighs lines left over.
inline int WorseExitStatus(int a, int b) {
  auto rank = [](int s) { return s == kExitStopped ? 4 : s == kExitConfig ? 3 : s == kExitFailed ? 2 : s; };
  return rank(b) > rank(a) ? b : a;
}

// A wrong command line: unknown option, missing or bad value. Exit status 2.
class EUsage : public Exception {
 public:
  using Exception::Exception;
};

// The operation could not be done. Exit status 3.
class ECliError : public Exception {
 public:
  using Exception::Exception;
  virtual int ExitStatus() const { return kExitFailed; }
};

// The configuration cannot be used as it is: the file or store is missing or
// unreadable, no configuration has the name asked for, a setting the command
// needs is not set. Exit status 5.
class EConfigError : public ECliError {
 public:
  using ECliError::ECliError;
  int ExitStatus() const override { return kExitConfig; }
};

// Work that had begun was stopped (a signal) or cut short by an error: what
// was committed stays, the rest is left for the next run. Exit status 4.
class EStopped : public ECliError {
 public:
  using ECliError::ECliError;
  int ExitStatus() const override { return kExitStopped; }
};

// Text as it may be shown: control characters (C0, DEL, and C1 in UTF-8
// form) become escapes (\n, \r, \t, \xHH), so text read from a database or a
// store can neither drive the terminal nor start a line of its own. Every
// output of the tool that holds such text passes it through here.
std::string Printable(const std::string& text);

// One line of a message: the "\n-" continuations of database messages
// become "; ", runs of blanks collapse, line breaks at either end go and
// every other control character is shown as by Printable.
std::string OneLine(const std::string& message);

// ----- Options ----------------------------------------------------------------

struct TOptionDef {
  std::string name;  // "--config", "-o"
  bool takesValue;
};

// The words of a command line after the subcommand words, checked against the
// options the subcommand accepts. "--name value" and "--name=value" are both
// accepted; "--" ends the options.
class TArgs {
 public:
  TArgs(const std::vector<std::string>& words, const std::vector<TOptionDef>& options, const std::string& command);

  bool Has(const std::string& name) const { return values_.count(name) > 0; }
  std::string Get(const std::string& name, const std::string& fallback = std::string()) const;
  // The value as an integer; raises EUsage when it is not one.
  int GetInt(const std::string& name, int fallback) const;
  const std::vector<std::string>& Positional() const { return positional_; }
  // Raises EUsage unless the number of positional words is within [min, max].
  void ExpectPositional(size_t min, size_t max, const std::string& what) const;
  const std::string& Command() const { return command_; }

 private:
  std::string command_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

// Removes and returns the first word that is not an option or an option's
// value (the action of "config", "users", "conflicts"); empty when there is
// none. `valueOptions` are the options that take a value.
std::string TakeAction(std::vector<std::string>& words, const std::vector<std::string>& valueOptions);

// ----- Console ----------------------------------------------------------------

bool StdoutIsTerminal();
// The width of the terminal on standard output: its window size, else
// COLUMNS, else 80.
int TerminalColumns();
bool StdinIsTerminal();
// A line for standard output: on a terminal narrower than it, broken at
// spaces into lines one column narrower than the terminal (so that none
// wraps), the lines after the first indented by `indent` more spaces than
// the text's own leading ones. Elsewhere (a pipe, a file) the text as it is.
std::string FitToTerminal(const std::string& text, size_t indent = 2);

// Reads one secret line from standard input. On a terminal the prompt goes to
// standard error and echo is off while typing; otherwise one line is read as
// it is (for scripts and tests). The trailing line break is dropped. Raises
// ECliError when nothing could be read.
std::string ReadSecretLine(const std::string& prompt);

// A progress bar on a terminal: "[#####.....]  12/40  CUSTOMERS" redrawn in
// place on standard output.
class TProgressBar {
 public:
  explicit TProgressBar(int width = 30) : width_(width) {}
  // Draws the bar for done out of total with a short label.
  void Draw(int done, int total, const std::string& label);
  // Ends the bar's line (the next output starts on a new line).
  void Finish();
  bool Visible() const { return drawn_; }

 private:
  int width_;
  bool drawn_ = false;
  size_t last_length_ = 0;
};

// Text padded with blanks to a width (longer text is kept whole).
std::string Pad(const std::string& text, size_t width);

// ----- Output conventions -------------------------------------------------------
//
// How much the tool says (-q, -v) is set once, in main, from the command line,
// for the whole process, like the standard streams it governs.
void SetVerbosity(bool quiet, bool verbose);
bool Quiet();    // -q: the result and errors only: no progress, hints, notes or warnings
bool Verbose();  // -v: also what is usually left out (runs with nothing to do, early progress)

// Lines on standard error, each starting with "replidex: ": an error, a
// warning ("replidex: warning: TEXT") and a note (TEXT as it is: "note: ...",
// "nothing to write: ..."). When standard error is the journal, each gets its
// priority (error, warning, notice); on a terminal "error"/"warning" stand out
// in colour unless NO_COLOR is set. Warnings and notes are left out with -q.
void ErrorLine(const std::string& text);
void WarningLine(const std::string& text);
void NoteLine(const std::string& text);

// Colour for a word on standard output (1) or error (2): only on a terminal
// whose TERM is not "dumb", and never when NO_COLOR is set to anything.
enum class TColour { Green = 32, Yellow = 33, Red = 31 };
std::string Coloured(const std::string& text, TColour colour, int fd = 1);

// A time as RFC 3339 text in local time with its offset: "2027-01-05T02:36:00+01:00".
std::string Rfc3339Local(std::time_t t);
// The time stamp that begins a line of a long-running command ("2027-...+01:00 "),
// or nothing when standard output is the journal, which stamps each line itself.
std::string LineTime();

}  // namespace replidex::cli
