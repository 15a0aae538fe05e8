#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace remote {

// A key file or key text that cannot be used; the text names the file and
// what is wrong with it. Never contains key material.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct KeyHandle;  // OpenSSL's EVP_PKEY, kept out of every other header

// An Ed25519 public key: a client's (the unit checks its requests) or the
// unit's (a client checks its replies). Files are PEM SubjectPublicKeyInfo
// ("-----BEGIN PUBLIC KEY-----"), as `openssl pkey -pubout` writes them.
class PublicKey {
 public:
  static PublicKey FromPem(const std::string& pem);    // throws KeyError
  static PublicKey FromFile(const std::string& path);  // throws KeyError naming the file
  // `signature`: the 64 raw bytes.
  bool Verify(const std::string& message, const std::string& signature) const;
  std::string Pem() const;
  // The first 16 hex digits of the SHA-256 of the raw 32-byte key: how a
  // person compares two keys ("key 3f2a...").
  std::string Fingerprint() const;

 private:
  std::shared_ptr<KeyHandle> key_;
};

// An Ed25519 private key: the unit's (signs replies) or a client's (signs
// requests). Files are PEM PKCS#8 ("-----BEGIN PRIVATE KEY-----"), as
// `openssl genpkey -algorithm ed25519` writes them.
class PrivateKey {
 public:
  static PrivateKey Generate();
  // Refuses a file that group or others may read or write (the message says
  // to give it mode 0600) and one that is not an Ed25519 private key.
  static PrivateKey FromFile(const std::string& path);
  // `message`'s signature, 64 raw bytes.
  std::string Sign(const std::string& message) const;
  PublicKey Public() const;

  // Writes the private key to `private_path` (made new with mode 0600;
  // refuses a file that is there unless `replace`) and its public key to
  // `public_path` (mode 0644). Throws KeyError.
  void Write(const std::string& private_path, const std::string& public_path, bool replace = false) const;

 private:
  std::shared_ptr<KeyHandle> key_;
};

// Standard base64 with padding (RFC 4648 section 4).
std::string Base64Encode(const std::string& bytes);
// None for anything but canonical base64 with padding.
std::optional<std::string> Base64Decode(const std::string& text);

}  // namespace remote
