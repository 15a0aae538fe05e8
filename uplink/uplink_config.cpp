#include "uplink/uplink_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace uplink {
namespace {

[[noreturn]] void Fail(const std::string& key, const std::string& problem) {
  throw UplinkConfigError("uplink" + (key.empty() ? std::string() : "." + key) + ": " + problem);
}

std::string Text(const Json::Value& v, const std::string& key) {
  if (!v.isString() || v.asString().empty()) Fail(key, "expected a non-empty text");
  return v.asString();
}

int Integer(const Json::Value& v, const std::string& key, int low, int high) {
  if (!v.isIntegral() || !v.isInt64() || v.asInt64() < low || v.asInt64() > high) {
    Fail(key, "expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<int>(v.asInt64());
}

void OnlyKeys(const Json::Value& object, const std::string& where, const std::set<std::string>& allowed) {
  for (const std::string& name : object.getMemberNames()) {
    if (allowed.count(name) == 0) Fail(where.empty() ? name : where + "." + name, "unknown key");
  }
}

// A topic level must not carry MQTT's separators or wildcards.
std::string TopicLevel(const Json::Value& v, const std::string& key, bool slashes) {
  const std::string text = Text(v, key);
  for (const char c : text) {
    if (c == '+' || c == '#' || c == '\0' || (!slashes && c == '/')) {
      Fail(key, std::string("may not contain '") + (c == '\0' ? std::string("\\0") : std::string(1, c)) + "'");
    }
  }
  if (slashes && (text.front() == '/' || text.back() == '/')) Fail(key, "may not begin or end with '/'");
  return text;
}

std::string Absolute(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

}  // namespace

UplinkConfig ParseUplinkConfig(const Json::Value& j) {
  if (!j.isObject()) Fail("", "expected an object");
  OnlyKeys(j, "",
           {"host", "port", "site", "client_id", "topic_prefix", "tls", "username", "password_file", "mqtt_version",
            "keepalive_s", "max_inflight", "backlog_rate", "reconnect_delay_s"});
  UplinkConfig c;
  c.host = Text(j["host"], "host");
  c.site = TopicLevel(j["site"], "site", false);
  c.client_id = j.isMember("client_id") ? Text(j["client_id"], "client_id") : "qelhost-" + c.site;
  if (c.client_id.size() > 65535) Fail("client_id", "too long");
  if (j.isMember("topic_prefix")) c.topic_prefix = TopicLevel(j["topic_prefix"], "topic_prefix", true);
  if (j.isMember("tls")) {
    const Json::Value& t = j["tls"];
    if (!t.isObject()) Fail("tls", "expected an object");
    OnlyKeys(t, "tls", {"ca_file", "cert_file", "key_file", "verify"});
    c.tls.enabled = true;
    if (t.isMember("ca_file")) c.tls.ca_file = Text(t["ca_file"], "tls.ca_file");
    if (t.isMember("cert_file")) c.tls.cert_file = Text(t["cert_file"], "tls.cert_file");
    if (t.isMember("key_file")) c.tls.key_file = Text(t["key_file"], "tls.key_file");
    if (c.tls.cert_file.empty() != c.tls.key_file.empty()) {
      Fail("tls", "a client certificate needs both \"cert_file\" and \"key_file\"");
    }
    if (t.isMember("verify")) {
      if (!t["verify"].isBool()) Fail("tls.verify", "expected true or false");
      c.tls.verify = t["verify"].asBool();
    }
    c.port = 8883;
  }
  if (j.isMember("port")) c.port = Integer(j["port"], "port", 1, 65535);
  if (j.isMember("username")) c.username = Text(j["username"], "username");
  if (j.isMember("password_file")) {
    if (c.username.empty()) Fail("password_file", "needs \"username\"");
    c.password_file = Text(j["password_file"], "password_file");
  }
  if (j.isMember("mqtt_version")) {
    const Json::Value& v = j["mqtt_version"];
    const std::string text = v.isString() ? v.asString() : std::string();
    if (text == "3.1.1") {
      c.mqtt_version = 4;
    } else if (text == "5") {
      c.mqtt_version = 5;
    } else {
      Fail("mqtt_version", "expected \"3.1.1\" or \"5\"");
    }
  }
  if (j.isMember("keepalive_s")) c.keepalive_s = Integer(j["keepalive_s"], "keepalive_s", 5, 3600);
  if (j.isMember("max_inflight")) c.max_inflight = Integer(j["max_inflight"], "max_inflight", 1, 65535);
  if (j.isMember("backlog_rate")) c.backlog_rate = Integer(j["backlog_rate"], "backlog_rate", 0, 1000000);
  if (j.isMember("reconnect_delay_s")) {
    c.reconnect_delay_s = Integer(j["reconnect_delay_s"], "reconnect_delay_s", 1, 3600);
  }
  return c;
}

void UplinkConfig::ResolvePaths(const std::string& base) {
  for (std::string* path : {&tls.ca_file, &tls.cert_file, &tls.key_file, &password_file}) {
    *path = Absolute(*path, base);
  }
}

std::string ReadPasswordFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("uplink password file " + path + ": " + std::strerror(errno));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw std::runtime_error("uplink password file " + path + " has mode " + mode +
                             ": group and others may not read or write it; chmod 600 " + path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("uplink password file " + path + " cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  std::string password = text.str();
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

}  // namespace uplink
