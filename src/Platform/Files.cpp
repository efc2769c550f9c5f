#include "Platform/Files.h"

#include "Platform/ScopeGuard.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace replidex {

namespace {

// One hook for the whole process, built on first use; an empty function means that none is set.
TBeforeRenameHook& Hook() {
  static TBeforeRenameHook hook;
  return hook;
}

std::string ErrnoText(int err) { return std::strerror(err); }

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw EFileError(what + " \"" + path + "\": " + ErrnoText(err));
}

// Writes the whole buffer, retrying short writes.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the buffer: with 10 bytes to go and a result of 4, the next pass
    // starts 4 bytes on with 6 left.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A symbolic link is replaced through its target, so the link stays.
std::string ResolveTarget(const std::string& path) {
  struct stat st;
  // lstat describes the link itself, where stat would already describe its target.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
  }
  return path;
}

}  // namespace

// The text is emptied first, so a missing file gives false and an empty string, while an empty
// file gives true. Other failures throw.
bool ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  // Non-blocking, so that opening a FIFO does not wait for a writer; only a
  // regular file is read (a device such as /dev/zero never ends).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    Fail("Cannot open", path, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    Fail("Cannot read", path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    Fail("Cannot read", path, EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw EFileError("Cannot read \"" + path + "\": not a regular file");
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      Fail("Cannot read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

void WriteFileAtomic(const std::string& pathIn, const std::string& content, mode_t newMode) {
  if (pathIn.empty()) throw EFileError("Cannot write a file without a name");
  const std::string path = ResolveTarget(pathIn);
  mode_t mode = newMode;
  bool exists = false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) Fail("Cannot write", path, EISDIR);
    exists = true;
    mode = st.st_mode & 07777;
    // Renaming would replace a read-only file as long as the folder is
    // writable; honour the file's own permission instead.
    if ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) Fail("Cannot write", path, EACCES);
  } else if (errno != ENOENT) {
    Fail("Cannot write", path, errno);
  }

  std::string dir = ParentDir(path);
  std::string base = dir.empty() ? path : path.substr(dir.size() + (dir == "/" ? 0 : 1));
  std::string temp = (dir.empty() ? std::string() : (dir == "/" ? dir : dir + "/")) + "." + base + ".tmp-XXXXXX";
  std::string tmpl = temp;
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) Fail("Cannot write", path, errno);
  temp = tmpl;
  // Until it replaces the file, the temporary file goes whatever fails.
  TScopeGuard removeTemp([&] { ::unlink(temp.c_str()); });
  {
    TScopeGuard closeTemp([&] { ::close(fd); });
    if (!WriteAll(fd, content.data(), content.size())) Fail("Cannot write", path, errno);
    mode_t applied = mode;
    if (!exists) {
      mode_t mask = ::umask(0);
      ::umask(mask);
      applied = newMode & ~mask;
    }
    if (::fchmod(fd, applied) != 0) Fail("Cannot write", path, errno);
    if (::fsync(fd) != 0) Fail("Cannot write", path, errno);
    closeTemp.Dismiss();
  }
  if (::close(fd) != 0) Fail("Cannot write", path, errno);
  if (Hook()) Hook()(temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) Fail("Cannot replace", path, errno);
  removeTemp.Dismiss();
  // Make the rename itself durable.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void SetBeforeRenameHookForTesting(TBeforeRenameHook hook) { Hook() = std::move(hook); }

std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0]) return std::string(home) + "/.config";
  throw EFileError("Cannot find the user's configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
}

std::string ParentDir(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

void ForceDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) Fail("Cannot create folder", path, ENOTDIR);
    return;
  }
  std::string parent = ParentDir(path);
  // Parents come first, since mkdir creates one level. The recursion ends at an existing folder,
  // an empty parent or a path that is its own parent ("/"). EEXIST is accepted below because the
  // folder may have appeared since the stat call.
  if (!parent.empty() && parent != path) ForceDirectories(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) Fail("Cannot create folder", path, errno);
}

}  // namespace replidex
