#include <replidex/Platform/DataProtection.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Platform/Files.h"

namespace replidex {

// Stored values begin with this text. If it changed, ReadSecretText would take the values sealed
// before for plain text and return them unopened.
const char* const kProtectedMarker = "rdxp1:";

namespace {

constexpr size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Bound to the purpose, so a text sealed elsewhere with the same key does
// not open here.
const unsigned char kContext[] = "replidex stored secret v1";

struct Key {
  unsigned char bytes[kKeySize];
};

void InitSodium() {
  // Runs once per process. A positive result means the library was already initialised, so only a
  // negative one is an error.
  static const int rc = sodium_init();
  if (rc < 0) throw EDataProtectionError("Cannot initialise the data protection library");
}

[[noreturn]] void KeyFail(const std::string& path, const std::string& why) {
  throw EDataProtectionError("Protection key \"" + path + "\": " + why);
}

// Reads and checks an existing key file; false when it does not exist.
bool ReadKey(const std::string& path, Key& key) {
  // O_NOFOLLOW makes the open fail when the key path itself is a symbolic link. That ends in
  // KeyFail, not in false, so no new key is created in its place.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    KeyFail(path, std::strerror(errno));
  }
  struct stat st;
  // Examines the open descriptor, not the path, so the checks below apply to the very file that is
  // read.
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    KeyFail(path, std::strerror(err));
  }
  auto fail = [&](const std::string& why) {
    ::close(fd);
    KeyFail(path, why);
  };
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  if (st.st_uid != ::geteuid()) fail("belongs to another user");
  // The mask covers the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0.
  if (st.st_mode & 077) fail("other users can access it (it must be readable by its owner only)");
  // The extra byte reveals a file that is too long: it reads as kKeySize + 1 bytes and fails the
  // size check.
  unsigned char buf[kKeySize + 1];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeySize)) KeyFail(path, "wrong size");
  std::memcpy(key.bytes, buf, kKeySize);
  sodium_memzero(buf, sizeof buf);
  return true;
}

// Creates the key file; when another process wins the race, its key is used.
void CreateKey(const std::string& path, Key& key) {
  ForceDirectories(ParentDir(path), 0700);
  randombytes_buf(key.bytes, kKeySize);
  // The temporary file lies beside the key because link works only within one file system. The key
  // gets its final name after it is completely written and synced, so another process cannot read
  // half a key.
  std::string temp = path + ".new-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) KeyFail(path, std::string("cannot create: ") + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key.bytes, kKeySize) == static_cast<ssize_t>(kKeySize) &&
            ::fsync(fd) == 0;
  int err = errno;
  // close stands first in the expression, so the descriptor is closed even when an earlier step
  // failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    KeyFail(path, std::string("cannot create: ") + std::strerror(err));
  }
  // link() never replaces an existing key.
  int rc = ::link(temp.c_str(), path.c_str());
  err = errno;
  ::unlink(temp.c_str());
  if (rc != 0) {
    // ReadKey overwrites the key generated here with the winner's and applies its usual checks to
    // that file.
    if (err == EEXIST && ReadKey(path, key)) return;
    KeyFail(path, std::string("cannot create: ") + std::strerror(err));
  }
}

// Keys are cached per key file, so that changing the configuration folder
// (tests do) picks up the other key. Only protecting creates a missing key:
// reading a protected value never does (a new key could not open it).
Key LoadKey(bool create) {
  InitSodium();
  std::string path = ProtectionKeyFile();
  static std::mutex mutex;
  static std::map<std::string, Key> cache;
  // Held while the key is read or created, so two threads of this process cannot both create one.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(path);
  if (it != cache.end()) {
    // A key file that was removed is created or read again.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return it->second;
    cache.erase(it);
  }
  Key key;
  if (!ReadKey(path, key)) {
    if (!create)
      KeyFail(path, "missing, so a protected value cannot be read (the key file was removed, or the value was "
                    "stored by another account)");
    CreateKey(path, key);
  }
  cache[path] = key;
  return key;
}

}  // namespace

std::string ProtectionKeyFile() { return UserConfigDir() + "/replidex/protection.key"; }

bool IsProtectedText(const std::string& text) { return text.rfind(kProtectedMarker, 0) == 0; }

std::string ProtectString(const std::string& plain) {
  Key key = LoadKey(true);
  std::vector<unsigned char> sealed(kNonceSize + plain.size() + kTagSize);
  // A fresh nonce for each call is required under a reused key. It also makes the same text seal
  // differently each time, so sealed values cannot be compared for equality.
  randombytes_buf(sealed.data(), kNonceSize);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kNonceSize, &clen,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                             kContext, sizeof kContext - 1, nullptr, sealed.data(), key.bytes);
  sodium_memzero(key.bytes, kKeySize);
  size_t total = kNonceSize + static_cast<size_t>(clen);
  // The encoded length includes the closing zero, which the resize below cuts off. An empty text
  // seals to 24 + 0 + 16 = 40 bytes, so the buffer has 57 characters and 56 remain.
  std::string b64(sodium_base64_ENCODED_LEN(total, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sealed.data(), total, sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  return kProtectedMarker + b64;
}

std::string UnprotectString(const std::string& text) {
  if (!IsProtectedText(text)) throw EDataProtectionError("The value is not in protected form");
  Key key = LoadKey(false);
  std::string b64 = text.substr(std::strlen(kProtectedMarker));
  std::vector<unsigned char> sealed(b64.size() + 1);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(sealed.data(), sealed.size(), b64.data(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size() || len < kNonceSize + kTagSize) {
    sodium_memzero(key.bytes, kKeySize);
    throw EDataProtectionError("A protected value is damaged and cannot be read");
  }
  std::string plain(len - kNonceSize - kTagSize, '\0');
  unsigned long long plen = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                      sealed.data() + kNonceSize, len - kNonceSize, kContext,
                                                      sizeof kContext - 1, sealed.data(), key.bytes);
  sodium_memzero(key.bytes, kKeySize);
  if (rc != 0)
    throw EDataProtectionError(
        "A protected value cannot be decrypted (it was protected for another user or is damaged)");
  plain.resize(static_cast<size_t>(plen));
  return plain;
}

std::string ReadSecretText(const std::string& text) { return IsProtectedText(text) ? UnprotectString(text) : text; }

}  // namespace replidex
