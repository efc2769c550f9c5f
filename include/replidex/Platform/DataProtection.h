// Per-user protection of secrets (stored passwords).
//
//   std::string stored = ProtectString(password);     // "rdxp1:" + base64 text
//   std::string back = UnprotectString(stored);        // raises EDataProtectionError
//   std::string pw = ReadSecretText(storedOrPlain);    // protected: decrypted;
//                                                      // anything else: itself
//
// The key is 32 random bytes in <UserConfigDir>/replidex/protection.key,
// created when a value is first protected (folder 0700, file 0600) and never
// stored with the data. Reading a protected value never creates it: a
// missing key file raises EDataProtectionError saying so. A key file that other users can read or write, that belongs to
// another user or that has the wrong size is refused. Values are sealed with
// XChaCha20-Poly1305 (libsodium) under a fresh random nonce; the text form is
// the marker "rdxp1:" followed by base64 of nonce and ciphertext. A protected
// text that does not open with this user's key (another user's key, a
// damaged or truncated text) raises EDataProtectionError and is never taken
// as the secret itself. A plain secret that happens to begin with the marker
// is therefore read as a damaged protected value.
#pragma once

#include <string>

#include <replidex/Platform/Exceptions.h>

namespace replidex {

class EDataProtectionError : public Exception {
 public:
  using Exception::Exception;
};

// The marker that starts every protected text.
extern const char* const kProtectedMarker;

bool IsProtectedText(const std::string& text);
std::string ProtectString(const std::string& plain);
std::string UnprotectString(const std::string& text);
// A stored secret: protected text is decrypted, any other text is the
// secret itself (stores written before protection still load).
std::string ReadSecretText(const std::string& text);

// The key file used for the current user.
std::string ProtectionKeyFile();

}  // namespace replidex
