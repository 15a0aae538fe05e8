#include "remote/ed25519_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace remote {

struct KeyHandle {
  explicit KeyHandle(EVP_PKEY* key) : pkey(key) {}
  ~KeyHandle() { EVP_PKEY_free(pkey); }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  EVP_PKEY* pkey;
};

namespace {

constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kRawKeyBytes = 32;
// A PEM Ed25519 key is about 120 bytes; anything far larger is not one.
constexpr off_t kMaxKeyFileBytes = 64 * 1024;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL keeps its errors per thread: one left behind would be taken for
// the next failure of whatever else uses OpenSSL on this thread (the
// uplink's TLS).
[[noreturn]] void Fail(const std::string& text) {
  ERR_clear_error();
  throw KeyError(text);
}

// Never asks for a pass phrase: an encrypted key file is refused, not
// prompted for on a service's terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

std::string ErrnoText() { return std::strerror(errno); }

Bio MemoryBio(const std::string& text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) Fail("keys: out of memory");
  return bio;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The key's type, as a person reads it, when it is not Ed25519.
void CheckEd25519(EVP_PKEY* key, const std::string& where) {
  if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) return;
  const char* name = EVP_PKEY_get0_type_name(key);
  EVP_PKEY_free(key);
  Fail(where + ": a key of type " + (name ? name : "unknown") + ", not Ed25519");
}

std::shared_ptr<KeyHandle> ReadPublicPem(const std::string& pem, const std::string& where) {
  Bio bio = MemoryBio(pem);
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr);
  if (key == nullptr) Fail(where + ": not a PEM public key (\"-----BEGIN PUBLIC KEY-----\")");
  CheckEd25519(key, where);
  ERR_clear_error();
  return std::make_shared<KeyHandle>(key);
}

// The file's bytes; `private_key` refuses a file that group or others may
// read or write. The mode is that of the file opened, not of a name that
// could be swapped between a stat and the open.
std::string ReadKeyFile(const std::string& path, bool private_key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) Fail(path + ": cannot open: " + ErrnoText());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) Fail(path + ": cannot stat: " + ErrnoText());
  if (!S_ISREG(st.st_mode)) Fail(path + ": not a regular file");
  if (private_key && (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Fail(path + ": a private key that group or others may read or write (mode " + mode + "); give it mode 0600");
  }
  if (st.st_size > kMaxKeyFileBytes) Fail(path + ": too large for a key file");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, &text[done], text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path + ": cannot read: " + ErrnoText());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

void WipeString(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path + ": cannot write: " + ErrnoText());
    done += static_cast<std::size_t>(n);
  }
}

// Makes `path` new with exactly `mode` (whatever the umask), never through
// a symbolic link; with `replace` a file there is replaced in one rename, so
// that no reader ever sees half a key.
void WriteNewFile(const std::string& path, const std::string& text, mode_t mode, bool replace) {
  const std::string target = replace ? path + ".new" : path;
  if (replace) ::unlink(target.c_str());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) Fail(path + ": is there already; keys are not overwritten unless asked to replace them");
    Fail(target + ": cannot create: " + ErrnoText());
  }
  try {
    if (::fchmod(fd, mode) != 0) Fail(target + ": cannot set its mode: " + ErrnoText());
    WriteAll(fd, text, target);
    if (::fsync(fd) != 0) Fail(target + ": cannot write: " + ErrnoText());
  } catch (...) {
    ::close(fd);
    ::unlink(target.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    ::unlink(target.c_str());
    Fail(target + ": cannot write: " + ErrnoText());
  }
  if (replace && ::rename(target.c_str(), path.c_str()) != 0) {
    const std::string error = ErrnoText();
    ::unlink(target.c_str());
    Fail(path + ": cannot replace: " + error);
  }
}

}  // namespace

PublicKey PublicKey::FromPem(const std::string& pem) {
  PublicKey key;
  key.key_ = ReadPublicPem(pem, "public key");
  return key;
}

PublicKey PublicKey::FromFile(const std::string& path) {
  PublicKey key;
  key.key_ = ReadPublicPem(ReadKeyFile(path, false), path);
  return key;
}

bool PublicKey::Verify(const std::string& message, const std::string& signature) const {
  if (!key_ || signature.size() != kSignatureBytes) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  const bool good =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return good;
}

std::string PublicKey::Pem() const {
  if (!key_) Fail("public key: none");
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_->pkey) != 1) Fail("public key: cannot write it as PEM");
  return BioText(bio.get());
}

std::string PublicKey::Fingerprint() const {
  if (!key_) Fail("public key: none");
  unsigned char raw[kRawKeyBytes];
  std::size_t length = sizeof raw;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_PKEY_get_raw_public_key(key_->pkey, raw, &length) != 1 || length != kRawKeyBytes ||
      EVP_Digest(raw, length, digest, &digest_length, EVP_sha256(), nullptr) != 1)
    Fail("public key: cannot take its fingerprint");
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

PrivateKey PrivateKey::Generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) Fail("private key: cannot generate an Ed25519 key");
  PrivateKey key;
  key.key_ = std::make_shared<KeyHandle>(pkey);
  return key;
}

PrivateKey PrivateKey::FromFile(const std::string& path) {
  std::string pem = ReadKeyFile(path, true);
  Bio bio = MemoryBio(pem);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
  bio.reset();
  WipeString(pem);
  if (pkey == nullptr)
    Fail(path +
         ": not an unencrypted PEM private key (\"-----BEGIN PRIVATE KEY-----\", as "
         "`qelhost remote keygen` writes it)");
  CheckEd25519(pkey, path);
  ERR_clear_error();
  PrivateKey key;
  key.key_ = std::make_shared<KeyHandle>(pkey);
  return key;
}

std::string PrivateKey::Sign(const std::string& message) const {
  if (!key_) Fail("private key: none");
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureBytes, '\0');
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != kSignatureBytes)
    Fail("private key: cannot sign");
  return signature;
}

PublicKey PrivateKey::Public() const {
  if (!key_) Fail("private key: none");
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_->pkey) != 1) Fail("private key: cannot take its public key");
  return PublicKey::FromPem(BioText(bio.get()));
}

void PrivateKey::Write(const std::string& private_path, const std::string& public_path, bool replace) const {
  if (!key_) Fail("private key: none");
  const std::string public_pem = Public().Pem();
  if (!replace) {
    // Both or neither: a key pair half written over another is worse than
    // a refusal.
    struct stat st {};
    if (::lstat(public_path.c_str(), &st) == 0)
      Fail(public_path + ": is there already; keys are not overwritten unless asked to replace them");
  }
  // Secure memory is wiped when it is freed.
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Fail("private key: cannot write it as PEM");
  std::string private_pem = BioText(bio.get());
  try {
    WriteNewFile(private_path, private_pem, 0600, replace);
  } catch (...) {
    WipeString(private_pem);
    throw;
  }
  WipeString(private_pem);
  try {
    WriteNewFile(public_path, public_pem, 0644, replace);
  } catch (...) {
    if (!replace) ::unlink(private_path.c_str());
    throw;
  }
}

std::string Base64Encode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0 || text.size() > (1u << 30)) return std::nullopt;
  std::string bytes(text.size() / 4 * 3 + 1, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as bytes and passes blanks around
  // the text; only the one canonical spelling of these bytes is taken.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  bytes.resize(static_cast<std::size_t>(length) >= padding ? static_cast<std::size_t>(length) - padding : 0);
  if (Base64Encode(bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace remote
