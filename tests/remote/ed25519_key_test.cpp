// Ed25519 keys, their signatures and their files: the known answer of the
// algorithm's definition, and the files a careless install could leave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/ed25519_key.h"
#include "tests/support/temp_dir.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string Pem(const char* label, const std::string& der) {
  return std::string("-----BEGIN ") + label + "-----\n" + remote::Base64Encode(der) + "\n-----END " + label + "-----\n";
}

void WriteFileWithMode(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// RFC 8032, section 7.1, test 1: the empty message.
const char kRfcSecret[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char kRfcPublic[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char kRfcSignature[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";
// The DER framing of a raw Ed25519 key: PKCS#8 and SubjectPublicKeyInfo.
const char kPkcs8Prefix[] = "302e020100300506032b657004220420";
const char kSpkiPrefix[] = "302a300506032b6570032100";

TEST(Ed25519Key, Rfc8032KnownAnswer) {
  TempDir dir;
  const std::string path = dir.File("rfc.key");
  WriteFileWithMode(path, Pem("PRIVATE KEY", FromHex(std::string(kPkcs8Prefix) + kRfcSecret)), 0600);
  const remote::PrivateKey key = remote::PrivateKey::FromFile(path);
  EXPECT_EQ(key.Sign(""), FromHex(kRfcSignature));
  const remote::PublicKey public_key =
      remote::PublicKey::FromPem(Pem("PUBLIC KEY", FromHex(std::string(kSpkiPrefix) + kRfcPublic)));
  EXPECT_EQ(key.Public().Pem(), public_key.Pem());
  EXPECT_TRUE(public_key.Verify("", FromHex(kRfcSignature)));
  EXPECT_FALSE(public_key.Verify("x", FromHex(kRfcSignature)));
  // The first 8 bytes of SHA-256 over the 32 raw bytes.
  EXPECT_EQ(public_key.Fingerprint(), "21fe31dfa154a261");
}

TEST(Ed25519Key, SignaturesVerifyOnlyWithTheirKeyAndMessage) {
  const remote::PrivateKey key = remote::PrivateKey::Generate();
  const remote::PrivateKey other = remote::PrivateKey::Generate();
  const std::string message = "qelhost request v1\n{\"a\":1}";
  const std::string signature = key.Sign(message);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(key.Public().Verify(message, signature));
  EXPECT_FALSE(other.Public().Verify(message, signature));
  EXPECT_FALSE(key.Public().Verify(message, other.Sign(message)));
  for (std::size_t i = 0; i < signature.size(); ++i) {
    std::string flipped = signature;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(key.Public().Verify(message, flipped)) << "byte " << i;
  }
  EXPECT_FALSE(key.Public().Verify(message, signature.substr(0, 63)));
  EXPECT_FALSE(key.Public().Verify(message, signature + "x"));
  EXPECT_FALSE(remote::PublicKey().Verify(message, signature));
  EXPECT_NE(key.Public().Fingerprint(), other.Public().Fingerprint());
  EXPECT_EQ(key.Public().Fingerprint().size(), 16u);
}

TEST(Ed25519Key, WrittenFilesReadBackWithTheirModes) {
  TempDir dir;
  const mode_t umask_before = ::umask(0);  // a file made with 0666 would keep it
  const remote::PrivateKey key = remote::PrivateKey::Generate();
  key.Write(dir.File("unit.key"), dir.File("unit.key.pub"));
  ::umask(umask_before);
  EXPECT_EQ(ModeOf(dir.File("unit.key")), 0600u);
  EXPECT_EQ(ModeOf(dir.File("unit.key.pub")), 0644u);
  EXPECT_EQ(ReadAll(dir.File("unit.key")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(ReadAll(dir.File("unit.key.pub")).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  const remote::PrivateKey read = remote::PrivateKey::FromFile(dir.File("unit.key"));
  const remote::PublicKey public_key = remote::PublicKey::FromFile(dir.File("unit.key.pub"));
  EXPECT_TRUE(public_key.Verify("m", read.Sign("m")));
  EXPECT_EQ(public_key.Fingerprint(), key.Public().Fingerprint());
}

TEST(Ed25519Key, WriteRefusesWhatIsThereUnlessReplacing) {
  TempDir dir;
  const std::string priv = dir.File("c.key"), pub = dir.File("c.key.pub");
  const remote::PrivateKey first = remote::PrivateKey::Generate();
  first.Write(priv, pub);
  const remote::PrivateKey second = remote::PrivateKey::Generate();
  EXPECT_THROW(second.Write(priv, pub), remote::KeyError);
  EXPECT_EQ(remote::PrivateKey::FromFile(priv).Public().Fingerprint(), first.Public().Fingerprint());

  // Only the public half there: still refused, and no private half left.
  ASSERT_EQ(::unlink(priv.c_str()), 0);
  EXPECT_THROW(second.Write(priv, pub), remote::KeyError);
  EXPECT_NE(::access(priv.c_str(), F_OK), 0);

  // A link where the private key goes is not followed.
  const std::string elsewhere = dir.File("elsewhere");
  ASSERT_EQ(::symlink(elsewhere.c_str(), priv.c_str()), 0);
  ASSERT_EQ(::unlink(pub.c_str()), 0);
  EXPECT_THROW(second.Write(priv, pub), remote::KeyError);
  EXPECT_NE(::access(elsewhere.c_str(), F_OK), 0);
  ASSERT_EQ(::unlink(priv.c_str()), 0);

  first.Write(priv, pub);
  second.Write(priv, pub, true);
  EXPECT_EQ(remote::PrivateKey::FromFile(priv).Public().Fingerprint(), second.Public().Fingerprint());
  EXPECT_EQ(remote::PublicKey::FromFile(pub).Fingerprint(), second.Public().Fingerprint());
  EXPECT_EQ(ModeOf(priv), 0600u);
}

std::string KeyErrorOf(const std::string& path, bool private_key) {
  try {
    if (private_key)
      remote::PrivateKey::FromFile(path);
    else
      remote::PublicKey::FromFile(path);
  } catch (const remote::KeyError& e) {
    return e.what();
  }
  return "";
}

TEST(Ed25519Key, UnusableKeyFilesAreRefusedNamingTheFile) {
  TempDir dir;
  const remote::PrivateKey key = remote::PrivateKey::Generate();
  key.Write(dir.File("good.key"), dir.File("good.key.pub"));
  const std::string private_pem = ReadAll(dir.File("good.key"));
  struct BadFile {
    const char* name;
    std::string text;
    mode_t mode;
    bool private_key;
    const char* says;
  };
  const std::vector<BadFile> cases = {
      {"others read it", private_pem, 0644, true, "(mode 0644); give it mode 0600"},
      {"group reads it", private_pem, 0640, true, "(mode 0640); give it mode 0600"},
      {"others write it", private_pem, 0602, true, "give it mode 0600"},
      {"X25519, not Ed25519",
       "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VuBCIEIIA7NFXqy4qRUipZtWtcUi0qehk/D31y1l/JNPnrovN8\n"
       "-----END PRIVATE KEY-----\n",
       0600, true, "a key of type X25519, not Ed25519"},
      {"EC, not Ed25519",
       "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgx6TlD1DaqXWkaUTo\n"
       "qdJb6469VxbSpGSaAQKbDwluyn2hRANCAAQa5UAQO7UfA2PYh0kO1LKULjwiFlMi\n"
       "X3Os7wTAmvNf8K8q0vM6gz2016wZCERtx9KPNjA9prn40WhzRpR0ndEO\n-----END PRIVATE KEY-----\n",
       0600, true, "not Ed25519"},
      {"encrypted: never asks for a pass phrase",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAj6U4I1Me61FgICCAAw\n"
       "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEAQIEEJ7zf+I1gm+Wy2K5W7bt9t8EQP9f\n"
       "KRd2DFiQndwBn9ZqoXS3vJTITr2EwRc/ysRFT2GmGg6yI/dVNuBwof7IDJuE05Ck\n02mC8MCWgzE0eheQwHQ=\n"
       "-----END ENCRYPTED PRIVATE KEY-----\n",
       0600, true, "not an unencrypted PEM private key"},
      {"a public key where the private one goes", key.Public().Pem(), 0600, true, "not an unencrypted PEM private key"},
      {"a private key where the public one goes", private_pem, 0600, false, "not a PEM public key"},
      {"empty", "", 0600, false, "not a PEM public key"},
      {"not PEM", "d75a980182b10ab7d54bfed3c964073a", 0644, false, "not a PEM public key"},
  };
  for (const BadFile& c : cases) {
    const std::string path = dir.File("bad");
    ::unlink(path.c_str());
    WriteFileWithMode(path, c.text, c.mode);
    const std::string error = KeyErrorOf(path, c.private_key);
    EXPECT_NE(error.find(path + ": "), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    // Never a byte of the key in the message.
    EXPECT_EQ(error.find("MC4CAQ"), std::string::npos) << c.name;
    EXPECT_EQ(error.find(private_pem.substr(28, 20)), std::string::npos) << c.name;
  }
  EXPECT_NE(KeyErrorOf(dir.File("missing"), false).find(dir.File("missing") + ": cannot open"), std::string::npos);
  EXPECT_NE(KeyErrorOf(dir.path(), true).find("not a regular file"), std::string::npos);
  // A public key file's mode is its owner's business.
  ASSERT_EQ(::chmod(dir.File("good.key.pub").c_str(), 0666), 0);
  EXPECT_EQ(KeyErrorOf(dir.File("good.key.pub"), false), "");
}

TEST(Ed25519Key, Base64IsStrict) {
  const std::vector<std::pair<std::string, std::string>> good = {{"", ""},
                                                                 {"f", "Zg=="},
                                                                 {"fo", "Zm8="},
                                                                 {"foo", "Zm9v"},
                                                                 {"foob", "Zm9vYg=="},
                                                                 {"fooba", "Zm9vYmE="},
                                                                 {"foobar", "Zm9vYmFy"},
                                                                 {std::string("\xff\xfe\0", 3), "//4A"}};
  for (const auto& [bytes, text] : good) {
    EXPECT_EQ(remote::Base64Encode(bytes), text);
    EXPECT_EQ(remote::Base64Decode(text), std::optional<std::string>(bytes)) << text;
  }
  const std::vector<std::string> bad = {"Zg",     "Zg=",  "Zg===", "Zh==", "Zm9=",   "Zm8",      " Zm8=", "Zm8= ",
                                        "Zm\n8=", "Zm-_", "Z=g=",  "====", "Zm9v\n", "Zg==Zg==", "Zm8*"};
  for (const std::string& text : bad) EXPECT_EQ(remote::Base64Decode(text), std::nullopt) << text;
}

}  // namespace
