/*
 * Reads the "uplink" object into an UplinkConfig and checks the files it names. Two key tables,
 * the TLS one nested in the main one, give each key its reader, and the function closing each
 * table settles what depends on several keys. Parsing leaves file names as written, so
 * ResolvePaths has to run before the password file is read or the TLS files are probed; otherwise
 * relative names are looked up from the working directory. Parsing and the password reader throw,
 * while the TLS check returns its findings.
 */
#include "uplink/uplink_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace uplink {
namespace {

namespace keys = config_keys;

constexpr keys::OnReload kRestart = keys::OnReload::kRefused;

// A topic level must not carry MQTT's separators or wildcards.
auto AsTopicLevel(bool slashes) {
  // Captures `slashes` by value because the reader is kept in a static table and outlives this
  // call.
  return [slashes](const Json::Value& v, const std::string& key) {
    const std::string text = keys::ReadText(v, key);
    for (const char c : text) {
      // With `slashes` false a '/' is refused too: a site "a/b" would add a level and shift "door"
      // in every topic. A prefix may span levels, as in "plant/a".
      if (c == '+' || c == '#' || c == '\0' || (!slashes && c == '/')) {
        keys::Fail(key, std::string("may not contain '") + (c == '\0' ? std::string("\\0") : std::string(1, c)) + "'");
      }
    }
    // A slash at either end would make an empty topic level: "a/" and site "s" would give
    // "a//s/status".
    if (slashes && (text.front() == '/' || text.back() == '/')) keys::Fail(key, "may not begin or end with '/'");
    return text;
  };
}

const keys::KeyTable<UplinkTls>& TlsKeys() {
  static const keys::KeyTable<UplinkTls> table(
      {
          keys::Field("ca_file", &UplinkTls::ca_file, kRestart, keys::AsText()),
          keys::Field("cert_file", &UplinkTls::cert_file, kRestart, keys::AsText()),
          keys::Field("key_file", &UplinkTls::key_file, kRestart, keys::AsText()),
          keys::Field("verify", &UplinkTls::verify, kRestart, keys::AsBool()),
      },
      [](const Json::Value&, const std::string& where, UplinkTls& tls) {
        // True when exactly one of the two is named; with neither, the client simply presents no
        // certificate.
        if (tls.cert_file.empty() != tls.key_file.empty()) {
          keys::Fail(where, "a client certificate needs both \"cert_file\" and \"key_file\"");
        }
      });
  return table;
}

// An empty name stays empty, since that means "not configured"; "ca.pem" against "/etc/q" becomes
// "/etc/q/ca.pem".
std::string Absolute(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

}  // namespace

const keys::KeyTable<UplinkConfig>& UplinkKeys() {
  static const keys::KeyTable<UplinkConfig> table(
      {
          keys::Field("host", &UplinkConfig::host, kRestart, keys::AsText(), /*required=*/true),
          keys::Field("site", &UplinkConfig::site, kRestart, AsTopicLevel(false), /*required=*/true),
          keys::Field("client_id", &UplinkConfig::client_id, kRestart, keys::AsText()),
          keys::Field("topic_prefix", &UplinkConfig::topic_prefix, kRestart, AsTopicLevel(true)),
          keys::Object("tls", &UplinkConfig::tls, TlsKeys(), kRestart, &UplinkTls::enabled),
          keys::Field("port", &UplinkConfig::port, kRestart, keys::AsInteger<int>(1, 65535)),
          keys::Field("username", &UplinkConfig::username, kRestart, keys::AsText()),
          keys::Field("password_file", &UplinkConfig::password_file, kRestart, keys::AsText()),
          keys::Field("mqtt_version", &UplinkConfig::mqtt_version, kRestart,
                      keys::AsChoice<int>({{"3.1.1", 4}, {"5", 5}})),
          keys::Field("keepalive_s", &UplinkConfig::keepalive_s, kRestart, keys::AsInteger<int>(5, 3600)),
          keys::Field("max_inflight", &UplinkConfig::max_inflight, kRestart, keys::AsInteger<int>(1, 65535)),
          keys::Field("backlog_rate", &UplinkConfig::backlog_rate, kRestart, keys::AsInteger<int>(0, 1000000)),
          keys::Field("reconnect_delay_s", &UplinkConfig::reconnect_delay_s, kRestart, keys::AsInteger<int>(1, 3600)),
      },
      [](const Json::Value& j, const std::string& where, UplinkConfig& c) {
        const std::string client_id = keys::Join(where, "client_id");
        // Filled in before the length check, so that an id derived from a long site is measured as
        // well.
        if (c.client_id.empty()) c.client_id = "qelhost-" + c.site;
        // MQTT prefixes a string with a two-byte length, hence 65535 at most.
        if (c.client_id.size() > 65535) keys::Fail(client_id, "too long");
        // Looks for the key itself, because the value 1883 may be the default or written on
        // purpose: with TLS on, a written 1883 stays.
        if (c.tls.enabled && !j.isMember("port")) c.port = 8883;
        if (!c.password_file.empty() && c.username.empty()) {
          keys::Fail(keys::Join(where, "password_file"), "needs \"username\"");
        }
      });
  return table;
}

UplinkConfig ParseUplinkConfig(const Json::Value& j) {
  try {
    return UplinkKeys().ReadObject(j, "uplink");
  } catch (const keys::KeyError& e) {
    // Rethrown with the same text, so that callers need to know only UplinkConfigError.
    throw UplinkConfigError(e.what());
  }
}

void UplinkConfig::ResolvePaths(const std::string& base) {
  // Goes through pointers so that the members themselves change; a list of strings would hold
  // copies.
  for (std::string* path : {&tls.ca_file, &tls.cert_file, &tls.key_file, &password_file}) {
    *path = Absolute(*path, base);
  }
}

std::string ReadPasswordFile(const std::string& path, const std::string& what) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
  }
  // One bit for group or others is enough to refuse, execute included: 0640 leaves 0040, while
  // 0600 and 0400 leave 0.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw std::runtime_error(what + " " + path + " has mode " + mode +
                             ": group and others may not read or write it; chmod 600 " + path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(what + " " + path + " cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  // Every trailing CR and LF goes, so "pw\r\n" gives "pw", but trailing spaces stay part of the
  // password. An empty file gives an empty password.
  std::string password = text.str();
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

// Collects one entry per bad file instead of throwing at the first, so that all can be reported
// together.
std::vector<std::string> TlsFileProblems(const UplinkTls& tls) {
  std::vector<std::string> problems;
  if (!tls.enabled) return problems;
  const std::pair<const char*, const std::string*> files[] = {{"uplink.tls.ca_file", &tls.ca_file},
                                                              {"uplink.tls.cert_file", &tls.cert_file},
                                                              {"uplink.tls.key_file", &tls.key_file}};
  for (const auto& [key, path] : files) {
    if (path->empty()) continue;
    struct stat st;
    std::string why;
    if (::stat(path->c_str(), &st) != 0) {
      why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      // Tested before opening, since a directory opens read-only without an error.
      why = "not a file";
    } else {
      // Opened as the client library opens it, with the runner's own rights.
      const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
    }
    if (!why.empty()) problems.push_back(std::string(key) + ": " + *path + ": " + why);
  }
  return problems;
}

}  // namespace uplink
