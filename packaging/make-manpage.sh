#!/bin/sh
# Writes the man page of the replidex tool from its own help text and the
# sections that follow it (EXTRA_FILE, in the same form):
#   make-manpage.sh REPLIDEX_PROGRAM OUTPUT_FILE [EXTRA_FILE]
# The first line gives NAME, the "Usage:" line SYNOPSIS, the entries under it
# SUBCOMMANDS, and every "Heading:" line at the start of a line a section of
# its own, so that the page follows the help text whatever it holds.
set -eu
tool=$1
out=$2
extra=${3:-}
version=$("$tool" --version | awk '{ print $2 }')
{ "$tool" --help; if [ -n "$extra" ]; then echo; cat "$extra"; fi; } | awk -v version="$version" '
function esc(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  if (s ~ /^[.\047]/) s = "\\&" s
  return s
}
function section(name) {
  if (verbatim) print ".fi"
  print ".SH " toupper(name)
  print ".nf"
  verbatim = 1
}
BEGIN { print ".TH REPLIDEX 1 \"\" \"replidex " version "\" \"User Commands\"" }
NR == 1 {
  split($0, parts, " - ")
  print ".SH NAME"
  print esc(parts[1]) " \\- " esc(substr($0, length(parts[1]) + 4))
  skip_blank = 1
  next
}
/^Usage: / {
  print ".SH SYNOPSIS"
  print ".B " esc(substr($0, 8))
  section("Subcommands")
  skip_blank = 1
  next
}
/^[A-Z][A-Za-z ]*:/ {
  heading = $0
  sub(/:.*/, "", heading)
  section(heading)
  rest = substr($0, length(heading) + 2)
  sub(/^ +/, "", rest)
  if (rest != "") print esc(rest)
  skip_blank = 1
  next
}
/^$/ && skip_blank { next }
{ skip_blank = 0; print esc($0) }
END { if (verbatim) print ".fi" }
' > "$out.tmp"
mv "$out.tmp" "$out"
