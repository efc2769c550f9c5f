// Options, console input and output of the replidex tool.
#include <sys/ioctl.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <termios.h>
#include <unistd.h>

#include "Cli.h"
#include "Service.h"

namespace replidex::cli {

// Handles what the tool takes from the command line and keyboard and how it writes to the
// terminal. TakeAction can pull the action word out of the words, and TArgs sorts words into
// options and positional arguments, throwing EUsage on misuse. Text from outside passes through
// Printable, directly or by way of OneLine, so control characters show up as escapes and cannot
// steer the terminal. ReadSecretLine shares the saved terminal settings and a flag with a signal
// handler, and TProgressBar remembers its last line length between Draw calls until Finish.
std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control in UTF-8 form (0xc2 0x9b is a CSI to some terminals).
      hex(c);
      // Both bytes of the pair are escaped and the index moves past the second, which would
      // otherwise be copied raw on the next turn.
      hex(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string OneLine(const std::string& message) {
  // Database messages continue their lines with "\n-": those become "; ".
  std::string text;
  // For example, "Dynamic SQL Error\n-SQL error code = -104" becomes "Dynamic SQL Error; SQL error
  // code = -104".
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n' && i + 1 < message.size() && message[i + 1] == '-') {
      text += "; ";
      ++i;
    } else {
      text += message[i];
    }
  }
  // Line breaks at either end are dropped, runs of blanks collapse; any
  // other control character (a line break inside the text included) is
  // shown escaped, so a message can never print a line of its own.
  size_t b = 0, e = text.size();
  auto edge = [](char c) { return c == '\n' || c == '\r' || c == ' '; };
  while (b < e && edge(text[b])) ++b;
  while (e > b && edge(text[e - 1])) --e;
  std::string out;
  bool blank = false;
  for (size_t i = b; i < e; ++i) {
    char c = text[i];
    if (c == ' ') {
      blank = true;
      continue;
    }
    // A run of blanks is only remembered and written as one space once another character follows.
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return Printable(out);
}

// ----- TArgs --------------------------------------------------------------------

TArgs::TArgs(const std::vector<std::string>& words, const std::vector<TOptionDef>& options, const std::string& command)
    : command_(command) {
  auto find = [&](const std::string& name) -> const TOptionDef* {
    for (const auto& s : options)
      if (s.name == name) return &s;
    return nullptr;
  };
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (optionsEnded || w.size() < 2 || w[0] != '-') {
      positional_.push_back(w);
      continue;
    }
    if (w == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = w, value;
    bool inlineValue = false;
    size_t eq = w.find('=');
    if (w.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
      inlineValue = true;
    }
    const TOptionDef* target = find(name);
    if (!target)
      throw EUsage("unknown option " + name + " for 'replidex " + command_ + "'; its options are in 'replidex help " +
                   command_.substr(0, command_.find(' ')) + "'");
    if (values_.count(name)) throw EUsage("option " + name + " given twice");
    if (target->takesValue) {
      if (!inlineValue) {
        if (i + 1 >= words.size()) throw EUsage("option " + name + " needs a value");
        value = words[++i];
      }
    } else if (inlineValue) {
      throw EUsage("option " + name + " takes no value");
    }
    values_[name] = value;
  }
}

// The fallback applies only when the option was not given; an explicit empty value is returned as
// it is.
std::string TArgs::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

int TArgs::GetInt(const std::string& name, int fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  const std::string& v = it->second;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would make a
  // good number fail.
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  // The end pointer catches trailing text such as "12x", and the empty string needs its own test
  // because strtol stops at its terminator too. The range check matters where long is wider than
  // int; it also refuses -2147483648.
  if (v.empty() || *end != '\0' || errno != 0 || n < -2147483647L || n > 2147483647L)
    throw EUsage("option " + name + " needs a whole number, not '" + v + "'");
  return static_cast<int>(n);
}

// Both bounds are inclusive, and the message names the first surplus word.
void TArgs::ExpectPositional(size_t min, size_t max, const std::string& what) const {
  if (positional_.size() < min) throw EUsage("'replidex " + command_ + "' needs " + what);
  if (positional_.size() > max)
    throw EUsage("unexpected argument '" + positional_[max] + "' for 'replidex " + command_ + "'");
}

// Removes and returns the first word that is neither an option nor an option's value. With
// "--config" in valueOptions, the words "--config a.ini list 7" return "list" and leave "--config
// a.ini 7". The "--config=a.ini" form matches no entry and skips nothing more, since its value is
// in the same word. An empty result means no action was found before "--" or the end.
std::string TakeAction(std::vector<std::string>& words, const std::vector<std::string>& valueOptions) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() >= 2 && w[0] == '-') {
      bool takes = false;
      for (const auto& o : valueOptions) takes = takes || o == w;
      if (takes) ++i;
      continue;
    }
    // Copied before the erase, because `w` refers to the element being removed.
    std::string action = w;
    words.erase(words.begin() + static_cast<long>(i));
    return action;
  }
  return std::string();
}

// ----- Console ------------------------------------------------------------------

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

namespace {
// The terminal settings to put back if the user interrupts while typing.
struct termios g_saved_termios;
// Written by ReadSecretLine and read in the signal handler, hence the type that the language
// permits for this.
volatile sig_atomic_t g_echo_off = 0;

extern "C" void RestoreEchoAndDie(int sig) {
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  // With the default action back in place, raising the signal again ends the process by that
  // signal, so the parent sees the true cause and not a normal exit.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}
}  // namespace

// On a terminal it prompts and hides the typing; with redirected input it reads one line without a
// prompt. An empty line is accepted, while end of input with nothing read throws.
std::string ReadSecretLine(const std::string& prompt) {
  std::string line;
  if (StdinIsTerminal()) {
    // The prompt goes to stderr so that redirected standard output does not contain it.
    std::fputs(Printable(prompt).c_str(), stderr);
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) throw ECliError("cannot read the terminal settings");
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the final line break, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    auto oldInt = std::signal(SIGINT, RestoreEchoAndDie);
    auto oldTerm = std::signal(SIGTERM, RestoreEchoAndDie);
    // Set before echo is switched off and cleared only after it is restored, so an interrupt at
    // any point between finds the flag up and puts the settings back.
    g_echo_off = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
    g_echo_off = 0;
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
    if (!ok) throw ECliError("no password was typed");
  } else {
    if (!std::getline(std::cin, line)) throw ECliError("no password on standard input");
  }
  // Lines piped in with CRLF endings would otherwise leave a carriage return at the end of the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks the terminal on standard output first, then COLUMNS, then settles on 80. A COLUMNS that is
// not a positive number is passed over.
int TerminalColumns() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* c = std::getenv("COLUMNS")) {
    const int v = std::atoi(c);
    if (v > 0) return v;
  }
  return 80;
}

std::string FitToTerminal(const std::string& text, size_t indent) {
  if (!StdoutIsTerminal()) return text;
  const size_t room = static_cast<size_t>(std::max(TerminalColumns() - 1, 1));
  size_t lead = 0;
  while (lead < text.size() && text[lead] == ' ') ++lead;
  // Too narrow for an indented line to hold anything: left to the terminal.
  if (text.size() <= room || lead + indent + 10 > room) return text;
  const std::string margin(lead + indent, ' ');
  std::string out;
  std::string line = text;  // what is left, with its margin
  size_t keep = lead;       // the line's own margin, never broken in
  while (line.size() > room) {
    // The last space that leaves the line within the room; else (a word
    // longer than a line) the first after it: the word stays whole.
    size_t cut = line.rfind(' ', room);
    if (cut == std::string::npos || cut < keep + 1) cut = line.find(' ', room);
    if (cut == std::string::npos) break;
    size_t end = cut;
    while (end > keep && line[end - 1] == ' ') --end;
    size_t next = cut;
    while (next < line.size() && line[next] == ' ') ++next;
    if (next == line.size()) break;
    out += line.substr(0, end) + "\n";
    line = margin + line.substr(next);
    keep = margin.size();
  }
  return out + line;
}

namespace {

// The first `width` bytes of a text, not cutting a UTF-8 sequence.
std::string Cut(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  // Steps back while the first dropped byte is a UTF-8 continuation byte. Cutting "aé" (61 c3 a9)
  // to 2 bytes lands on a9, moves back to c3 and keeps "a".
  size_t end = width;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

void TProgressBar::Draw(int done, int total, const std::string& label) {
  // A total below 1 would divide by zero further down, and `done` outside the range would give a
  // negative cell count.
  if (total < 1) total = 1;
  if (done > total) done = total;
  if (done < 0) done = 0;
  // One line narrower than the terminal: a line that fills the last column
  // wraps on some terminals, and \r then redraws only its second half.
  const size_t room = static_cast<size_t>(std::max(TerminalColumns() - 1, 1));
  const std::string counts = std::to_string(done) + "/" + std::to_string(total);
  const std::string name = Printable(label);
  // The bar shrinks before the counts and the label go; below 5 cells it goes.
  const size_t fixed = counts.size() + 3;  // "[" "] " and the counts
  const size_t wanted = std::min<size_t>(name.size(), 24) + (name.empty() ? 0 : 2);
  // At 80 columns the room is 79; "3/10" makes `fixed` 7 and an 8-byte label makes `wanted` 10, so
  // 62 cells remain, capped by width_. The comparison comes first because the unsigned subtraction
  // would wrap around.
  int bar = static_cast<int>(std::min<size_t>(width_, room > fixed + wanted ? room - fixed - wanted : 0));
  std::string text;
  if (bar >= 5) {
    // Multiplied as long before dividing, rounding down: 3 of 10 on a 30-cell bar fills 9, and the
    // bar is full only when done equals total.
    const int filled = static_cast<int>(static_cast<long>(bar) * done / total);
    text = "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "] " + counts;
  } else {
    text = counts;
  }
  if (!name.empty() && text.size() + 2 < room) text += "  " + Cut(name, room - text.size() - 2);
  text = Cut(text, room);
  const size_t length = text.size();
  // Spaces cover what a longer previous line left behind, since \r moves the cursor without
  // erasing.
  if (length < last_length_) text += std::string(last_length_ - length, ' ');
  last_length_ = length;
  std::fputs(("\r" + text).c_str(), stdout);
  std::fflush(stdout);
  drawn_ = true;
}

// Ends the bar's line and forgets its length, so the object can draw again on a new line. Does
// nothing if no bar was drawn since the last call.
void TProgressBar::Finish() {
  if (!drawn_) return;
  std::fputs("\n", stdout);
  std::fflush(stdout);
  drawn_ = false;
  last_length_ = 0;
}

// Width counts bytes, and a longer text is returned uncut.
std::string Pad(const std::string& text, size_t width) {
  if (text.size() >= width) return text;
  return text + std::string(width - text.size(), ' ');
}

namespace {
struct TVerbosity {
  bool quiet = false;
  bool verbose = false;
};
TVerbosity& Verbosity() {
  static TVerbosity v;
  return v;
}

bool ColourWanted(int fd) {
  const char* no = std::getenv("NO_COLOR");
  if (no && *no) return false;
  const char* term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(fd) == 1;
}

void StderrLine(TPriority priority, const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%sreplidex: %s\n", JournalPrefix(STDERR_FILENO, priority).c_str(), text.c_str());
  std::fflush(stderr);
}
}  // namespace

void SetVerbosity(bool quiet, bool verbose) {
  Verbosity().quiet = quiet;
  Verbosity().verbose = verbose;
}
bool Quiet() { return Verbosity().quiet; }
bool Verbose() { return Verbosity().verbose; }

std::string Coloured(const std::string& text, TColour colour, int fd) {
  if (!ColourWanted(fd)) return text;
  return "\x1b[" + std::to_string(static_cast<int>(colour)) + "m" + text + "\x1b[0m";
}

void ErrorLine(const std::string& text) { StderrLine(TPriority::Error, text); }

void WarningLine(const std::string& text) {
  if (Quiet()) return;
  StderrLine(TPriority::Warning, Coloured("warning:", TColour::Yellow, STDERR_FILENO) + " " + text);
}

void NoteLine(const std::string& text) {
  if (Quiet()) return;
  StderrLine(TPriority::Notice, text);
}

std::string Rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // %z gives +0100; RFC 3339 writes +01:00.
  if (s.size() >= 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-')) s.insert(s.size() - 2, ":");
  return s;
}

std::string LineTime() {
  if (StreamIsJournal(STDOUT_FILENO)) return "";
  return Rfc3339Local(std::time(nullptr)) + " ";
}

}  // namespace replidex::cli
