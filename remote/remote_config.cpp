/*
 * Reads the "commands" object of the configuration into a RemoteConfig through two nested key
 * tables, one for the object itself and one for the grant of a single client. Each key carries its
 * reader, its reload rule and its comparison, so parsing, listing and finding what a reload
 * changes all work from the same tables. ParseRemoteConfig is the way in and turns a table's error
 * into a RemoteConfigError. Paths come out as written until ResolvePaths is called, which belongs
 * before ClientKeyFile is used.
 */
#include "remote/remote_config.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "remote/remote_protocol.h"

namespace remote {
namespace {

namespace keys = config_keys;

constexpr keys::OnReload kLive = keys::OnReload::kLive;
constexpr keys::OnReload kRestart = keys::OnReload::kRefused;

// An empty list passes and gives a grant without operations; DoorsKey, by contrast, refuses an
// empty list.
std::set<std::string> ReadOperations(const Json::Value& v, const std::string& key) {
  const std::string expected = "expected a list of operations from " + keys::ChoiceList(kOperations);
  if (!v.isArray()) keys::Fail(key, expected);
  std::set<std::string> operations;
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
    const std::string where = keys::Element(key, i);
    if (!v[i].isString()) keys::Fail(where, expected);
    const std::string name = v[i].asString();
    if (std::find(kOperations.begin(), kOperations.end(), name) == kOperations.end()) {
      keys::Fail(where, "\"" + name + "\" is not an operation; " + expected);
    }
    if (!operations.insert(name).second) keys::Fail(where, "\"" + name + "\" is named twice");
  }
  return operations;
}

// "all", or the data ids of the doors the client may touch, each once.
keys::Key<ClientGrant> DoorsKey() {
  keys::Key<ClientGrant> key;
  key.name = "doors";
  key.required = true;
  key.on_reload = kLive;
  key.read = [](const Json::Value& v, const std::string& path, ClientGrant& grant) {
    const std::string expected = "expected \"all\" or a list of data ids";
    // The set of doors stays empty here, so a reader of the grant must look at all_doors first.
    if (v.isString() && v.asString() == "all") {
      grant.all_doors = true;
      return;
    }
    if (!v.isArray() || v.empty()) keys::Fail(path, expected);
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
      const std::string where = keys::Element(path, i);
      // The bounds given are those of unsigned int, so the cast cannot cut a larger id down to
      // some other door's.
      const auto door =
          static_cast<unsigned int>(keys::ReadInteger(v[i], where, 0, std::numeric_limits<unsigned int>::max()));
      if (!grant.doors.insert(door).second) keys::Fail(where, "data id " + std::to_string(door) + " is named twice");
    }
  };
  // Sets are compared, so [17, 18] against [18, 17] is no change, while [17, 18] against [17, 19]
  // is one change for the whole key.
  key.compare = [](const ClientGrant& a, const ClientGrant& b, const std::string& path, keys::OnReload rule,
                   std::vector<keys::Change>& out) {
    if (a.all_doors != b.all_doors || a.doors != b.doors) out.push_back({path, rule});
  };
  return key;
}

// The table is a local static, built on first use, so it does not depend on the order in which
// other files' globals are set up.
const keys::KeyTable<ClientGrant>& GrantKeys() {
  static const keys::KeyTable<ClientGrant> table({
      keys::Field("operations", &ClientGrant::operations, kLive, ReadOperations, /*required=*/true),
      DoorsKey(),
      keys::Field("rate_per_minute", &ClientGrant::rate_per_minute, kLive, keys::AsInteger<int>(1, 6000)),
  });
  return table;
}

// One member per client, named by the client; its key file is named the same.
keys::Key<RemoteConfig> ClientsKey() {
  keys::Key<RemoteConfig> key;
  key.name = "clients";
  key.on_reload = kLive;
  key.read = [](const Json::Value& v, const std::string& path, RemoteConfig& config) {
    if (!v.isObject()) keys::Fail(path, "expected an object of clients by name");
    for (const std::string& name : v.getMemberNames()) {
      const std::string where = keys::Join(path, name);
      // The name becomes part of a file name and of a reply topic, so a "/" or a leading "." must
      // not get through.
      if (!ValidClientName(name)) {
        keys::Fail(where, "a client name is 1 to 64 of A-Z a-z 0-9 . _ -, starting with a letter or a digit");
      }
      config.clients[name] = GrantKeys().ReadObject(v[name], where);
    }
  };
  // Two passes are needed to see both sides. With x and y before and y and z after, the first pass
  // reports x as gone and compares y key by key; the second reports z as new.
  key.compare = [](const RemoteConfig& a, const RemoteConfig& b, const std::string& path, keys::OnReload rule,
                   std::vector<keys::Change>& out) {
    for (const auto& [name, grant] : a.clients) {
      const auto other = b.clients.find(name);
      if (other == b.clients.end()) {
        out.push_back({keys::Join(path, name), rule});
      } else {
        GrantKeys().Compare(grant, other->second, keys::Join(path, name), out);
      }
    }
    for (const auto& entry : b.clients) {
      if (a.clients.count(entry.first) == 0) out.push_back({keys::Join(path, entry.first), rule});
    }
  };
  key.nested = [](const std::string& path, std::vector<keys::KeyInfo>& out) {
    GrantKeys().List(keys::Join(path, "NAME"), out);
  };
  return key;
}

// With the base "/etc/unit", "commands/clients" becomes "/etc/unit/commands/clients"; an absolute
// or empty path is returned as it is.
std::string Absolute(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

}  // namespace

const keys::KeyTable<RemoteConfig>& RemoteKeys() {
  static const keys::KeyTable<RemoteConfig> table({
      keys::Field("unit_key", &RemoteConfig::unit_key, kRestart, keys::AsText()),
      keys::Field("clients_dir", &RemoteConfig::clients_dir, kLive, keys::AsText()),
      keys::Field("window_s", &RemoteConfig::window_s, kLive, keys::AsInteger<int>(5, 3600)),
      keys::Field("max_request_bytes", &RemoteConfig::max_request_bytes, kLive,
                  keys::AsInteger<std::size_t>(1024, 16 * 1024 * 1024)),
      keys::Field("max_wait_s", &RemoteConfig::max_wait_s, kLive, keys::AsInteger<int>(0, 3600)),
      ClientsKey(),
  });
  return table;
}

RemoteConfig ParseRemoteConfig(const Json::Value& object) {
  try {
    return RemoteKeys().ReadObject(object, "commands");
  } catch (const keys::KeyError& e) {
    throw RemoteConfigError(e.what());
  }
}

// Call it once: with a relative base, a second call would put the base in front again.
void RemoteConfig::ResolvePaths(const std::string& base) {
  unit_key = Absolute(unit_key, base);
  clients_dir = Absolute(clients_dir, base);
}

std::string RemoteConfig::ClientKeyFile(const std::string& client) const { return clients_dir + "/" + client + ".pub"; }

}  // namespace remote
