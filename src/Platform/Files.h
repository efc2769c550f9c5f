// Small file helpers: whole-file reads, crash-safe replacement, the user's
// configuration directory.
//
//   std::string text;
//   if (ReadWholeFile("a.ini", text)) ...        // false: the file does not exist
//   WriteFileAtomic("a.ini", text);               // new file, fsync, rename into place
//
// WriteFileAtomic never leaves a truncated or half-written file under the
// target name: the content goes to a temporary file in the same folder, is
// flushed to disk and then renamed over the target. An existing target that
// is read-only (no write permission bit set, or not writable by this user) is
// refused, as a plain overwrite would be. The mode of an existing target is
// kept; a new file gets `newMode` (before the umask).
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

#include <replidex/Platform/Exceptions.h>

namespace replidex {

// Error of a file operation (the message names the file and the reason).
class EFileError : public Exception {
 public:
  using Exception::Exception;
};

// Raises EFileError for anything but a regular file (a folder, a FIFO, a
// device), without blocking on it.
bool ReadWholeFile(const std::string& path, std::string& out);
void WriteFileAtomic(const std::string& path, const std::string& content, mode_t newMode = 0666);

// Called after the temporary file is complete and before it is renamed into
// place, with the temporary file's path. For crash-safety tests only.
using TBeforeRenameHook = std::function<void(const std::string& tempPath)>;
void SetBeforeRenameHookForTesting(TBeforeRenameHook hook);

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config. Raises when
// neither can be found.
std::string UserConfigDir();
// Creates the folder and its missing parents with `mode` (existing ones are
// left as they are).
void ForceDirectories(const std::string& path, mode_t mode = 0700);
// The path up to the last '/', without it ("" when there is none; "/" for
// a file in the root).
std::string ParentDir(const std::string& path);

}  // namespace replidex
