// What both stores share: the file's stamp, the lock of one
// read-modify-write, and the save that applies the recorded changes on top
// of what another writer may have saved since.
#include <replidex/Platform/IniFiles.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files.h"
#include "Platform/ScopeGuard.h"
#include <replidex/Platform/Variant.h>

namespace replidex {

namespace {

// An exclusive lock on a store file for one read-modify-write. The file is
// replaced by rename while locked, so after locking we check that the path
// still names the locked file and try again when it does not.
class TStoreLock {
 public:
  TStoreLock(const std::string& path, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
      if (fd_ < 0) throw EFileError("Cannot write \"" + path + "\": " + std::strerror(errno));
      // Closed again unless this attempt holds the lock on the right file.
      TScopeGuard closeAttempt([this] {
        ::close(fd_);
        fd_ = -1;
      });
      struct stat own;
      if (::fstat(fd_, &own) != 0 || !S_ISREG(own.st_mode))
        throw EFileError("Cannot write \"" + path + "\": not a regular file");
      while (::flock(fd_, LOCK_EX) != 0)
        if (errno != EINTR) throw EFileError("Cannot lock \"" + path + "\": " + std::strerror(errno));
      struct stat a, b;
      if (::fstat(fd_, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
        closeAttempt.Dismiss();
        return;
      }
    }
    throw EFileError("Cannot lock \"" + path + "\": it keeps changing");
  }
  ~TStoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  TStoreLock(const TStoreLock&) = delete;
  TStoreLock& operator=(const TStoreLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// If the file cannot be examined, the stamp stays invalid. Otherwise inode and device reveal a
// replacement by rename, while size and time reveal a change made in place.
TCustomIniFile::TFileStamp TCustomIniFile::StampOf(const std::string& path) {
  TFileStamp st;
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return st;
  st.valid = true;
  st.dev = static_cast<int64_t>(sb.st_dev);
  st.ino = static_cast<int64_t>(sb.st_ino);
  st.size = static_cast<int64_t>(sb.st_size);
  st.mtime_sec = static_cast<int64_t>(sb.st_mtim.tv_sec);
  st.mtime_nsec = static_cast<int64_t>(sb.st_mtim.tv_nsec);
  return st;
}

// The text is read between two stamps. If they differ, the file changed during the read and no
// stamp can vouch for the text, so an invalid one is returned and the next UpdateFile parses the
// file again.
bool TCustomIniFile::ReadStamped(const std::string& path, std::string& text, TFileStamp& stamp) {
  TFileStamp before = StampOf(path);
  bool found = ReadWholeFile(path, text);
  TFileStamp after = StampOf(path);
  stamp = found && before == after ? after : TFileStamp{};
  return found;
}

// Accepts an optional sign, then decimal digits or hexadecimal ones after "$" or "0x": "$1F" gives
// 31 and "-$10" gives -16. On false the output is left untouched, so callers must test the result
// before using it.
bool TryIniStrToInt(const std::string& text, int32_t& out) {
  std::string s = Trim(text);
  if (s.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    value = value * base + d;
    // Stopping here keeps the 64-bit sum from overflowing on long input, yet leaves room for every
    // 32-bit pattern and for 2147483648, which is valid once negated.
    if (value > (int64_t{1} << 32)) return false;
  }
  if (negative) value = -value;
  // Unsigned hexadecimal text above INT32_MAX is taken as a 32-bit pattern: "$FFFFFFFF" is
  // 4294967295, less 4294967296 gives -1. The same number in decimal, or with a minus sign, fails
  // the range check below.
  if (base == 16 && !negative && value > INT32_MAX && value <= UINT32_MAX) value -= (int64_t{1} << 32);
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

void TCustomIniFile::Record(Op op) {
  ops_.push_back(std::move(op));
  ApplyToView(ops_.back());
}

void TCustomIniFile::Save(unsigned mode) {
  TStoreLock lock(file_name_, static_cast<mode_t>(mode));
  // Another writer may have saved since we read: start again from its file
  // and apply our changes on top. Unchanged: our view is already that.
  TFileStamp now = StampOf(file_name_);
  if (!stamp_.valid || !(now == stamp_)) {
    std::string text;
    const bool found = ReadWholeFile(file_name_, text);
    Rebase(found ? &text : nullptr);
  }
  WriteFileAtomic(file_name_, SavedText(), static_cast<mode_t>(mode));
  stamp_ = StampOf(file_name_);
  ops_.clear();
}

}  // namespace replidex
