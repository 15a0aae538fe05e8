// The "commands" key and the clients' key files it names.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "remote/client_keys.h"
#include "remote/ed25519_key.h"
#include "remote/remote_config.h"
#include "tests/support/temp_dir.h"

namespace remote_config_test {

using ::testing::HasSubstr;

// Adds the text itself to the failure message, since the tests parse many snippets and the error
// alone would not say which one is broken.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors << text;
  return value;
}

TEST(RemoteConfig, ReadsEveryKeyAndKeepsTheDefaultsOfThoseLeftOut) {
  // An empty object is valid: every key has a default, and no clients means that nobody is granted
  // anything.
  const remote::RemoteConfig defaults = remote::ParseRemoteConfig(Parse("{}"));
  EXPECT_EQ(defaults.unit_key, "commands/unit.key");
  EXPECT_EQ(defaults.clients_dir, "commands/clients");
  EXPECT_EQ(defaults.window_s, 60);
  EXPECT_EQ(defaults.max_request_bytes, 262144u);
  EXPECT_EQ(defaults.max_wait_s, 600);
  EXPECT_TRUE(defaults.clients.empty());

  // The numbers sit on the edges of their ranges (5, 1024, 0 and 6000) and have to be taken; the
  // next test steps just past such edges. The names use a dot, an underscore, a dash and a
  // capital, and an empty list of operations is allowed.
  remote::RemoteConfig c = remote::ParseRemoteConfig(Parse(R"({
      "unit_key": "k/unit.key", "clients_dir": "k/clients", "window_s": 5, "max_request_bytes": 1024,
      "max_wait_s": 0,
      "clients": {"central-1": {"operations": ["door.open", "status"], "doors": [18, 17], "rate_per_minute": 6000},
                  "ops.B_2": {"operations": [], "doors": "all"}}})"));
  EXPECT_EQ(c.window_s, 5);
  EXPECT_EQ(c.max_request_bytes, 1024u);
  EXPECT_EQ(c.max_wait_s, 0);
  ASSERT_EQ(c.clients.size(), 2u);
  const remote::ClientGrant& central = c.clients.at("central-1");
  EXPECT_EQ(central.operations, (std::set<std::string>{"door.open", "status"}));
  EXPECT_FALSE(central.all_doors);
  // Given as [18, 17]; the set keeps them in order.
  EXPECT_EQ(central.doors, (std::set<unsigned int>{17, 18}));
  EXPECT_EQ(central.rate_per_minute, 6000);
  EXPECT_TRUE(c.clients.at("ops.B_2").all_doors);
  // This client leaves the rate out and gets the default of 30.
  EXPECT_EQ(c.clients.at("ops.B_2").rate_per_minute, 30);

  // Relative paths are put under the folder given, and the client's name plus ".pub" makes the key
  // file's name.
  c.ResolvePaths("/etc/qelhost");
  EXPECT_EQ(c.unit_key, "/etc/qelhost/k/unit.key");
  EXPECT_EQ(c.ClientKeyFile("central-1"), "/etc/qelhost/k/clients/central-1.pub");
  c.unit_key = "/abs/unit.key";
  // An absolute path stays as it is, so resolving against another folder does not move it.
  c.ResolvePaths("/elsewhere");
  EXPECT_EQ(c.unit_key, "/abs/unit.key");
}

TEST(RemoteConfig, RefusesEachWrongValueNamingItsKey) {
  // The two members a client must have, both valid. Pasted into a case, they leave the name or the
  // added member as the only thing wrong.
  const std::string grant = R"("operations": ["status"], "doors": "all")";
  // Each message is a part of the expected text, starting in nearly all cases with the full path
  // of the key, down to the index in a list: the second 17 in [17, 17] is "doors[1]". The name of
  // 65 letters is one over the limit of 64.
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"window_s": 4})", "commands.window_s: expected an integer from 5 to 3600"},
      {R"({"window_s": 3601})", "commands.window_s: expected an integer from 5 to 3600"},
      {R"({"max_request_bytes": 1023})", "commands.max_request_bytes: expected an integer from 1024 to 16777216"},
      {R"({"max_request_bytes": 16777217})", "commands.max_request_bytes: expected an integer"},
      {R"({"max_wait_s": -1})", "commands.max_wait_s: expected an integer from 0 to 3600"},
      {R"({"max_wait_s": 3601})", "commands.max_wait_s: expected an integer from 0 to 3600"},
      {R"({"unit_key": ""})", "commands.unit_key: expected a non-empty text"},
      {R"({"window": 60})", "commands.window: unknown key"},
      {R"({"clients": []})", "commands.clients: expected an object of clients by name"},
      {R"({"clients": {"-lead": {)" + grant + "}}}", "commands.clients.-lead: a client name is 1 to 64"},
      {R"({"clients": {"a/b": {)" + grant + "}}}", "commands.clients.a/b: a client name"},
      {R"({"clients": {")" + std::string(65, 'a') + R"(": {)" + grant + "}}}", "a client name is 1 to 64"},
      {R"({"clients": {"c": 1}})", "commands.clients.c: expected an object"},
      {R"({"clients": {"c": {"doors": "all"}}})", "commands.clients.c.operations: expected a list of operations"},
      {R"({"clients": {"c": {"operations": ["door.smash"], "doors": "all"}}})",
       "commands.clients.c.operations[0]: \"door.smash\" is not an operation; expected a list of operations from"},
      {R"({"clients": {"c": {"operations": ["status", "status"], "doors": "all"}}})",
       "commands.clients.c.operations[1]: \"status\" is named twice"},
      {R"({"clients": {"c": {"operations": "status", "doors": "all"}}})", "commands.clients.c.operations: expected"},
      {R"({"clients": {"c": {"operations": [1], "doors": "all"}}})", "commands.clients.c.operations[0]: expected"},
      {R"({"clients": {"c": {"operations": ["status"]}}})",
       "commands.clients.c.doors: expected \"all\" or a list of data ids"},
      {R"({"clients": {"c": {"operations": ["status"], "doors": "some"}}})",
       "commands.clients.c.doors: expected \"all\" or a list of data ids"},
      {R"({"clients": {"c": {"operations": ["status"], "doors": []}}})",
       "commands.clients.c.doors: expected \"all\" or a list of data ids"},
      {R"({"clients": {"c": {"operations": ["status"], "doors": [17, -1]}}})",
       "commands.clients.c.doors[1]: expected an integer from 0 to 4294967295"},
      {R"({"clients": {"c": {"operations": ["status"], "doors": [17, 17]}}})",
       "commands.clients.c.doors[1]: data id 17 is named twice"},
      {R"({"clients": {"c": {)" + grant + R"(, "rate_per_minute": 0}}})",
       "commands.clients.c.rate_per_minute: expected an integer from 1 to 6000"},
      {R"({"clients": {"c": {)" + grant + R"(, "rate_per_minute": 6001}}})",
       "commands.clients.c.rate_per_minute: expected an integer from 1 to 6000"},
      {R"({"clients": {"c": {)" + grant + R"(, "rate": 5}}})", "commands.clients.c.rate: unknown key"},
  };
  for (const auto& c : cases) {
    try {
      remote::ParseRemoteConfig(Parse(c.json));
      // Reached only if nothing was thrown. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const remote::RemoteConfigError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.json;
    }
  }
}

TEST(RemoteConfig, AReloadAppliesTheClientsAndLimitsLiveAndTheUnitKeyOnlyAtARestart) {
  using config_keys::OnReload;
  const remote::RemoteConfig a = remote::ParseRemoteConfig(Parse(R"({
      "clients": {"c1": {"operations": ["status"], "doors": [17]}, "c2": {"operations": ["status"], "doors": "all"}}})"));
  // Compares `a` with the configuration read from `json` and gives each changed key with what a
  // reload does about it. Collected in a map, the changes can be compared whatever order they come
  // in.
  const auto changes = [&a](const std::string& json) {
    std::map<std::string, OnReload> found;
    for (const auto& change : remote::RemoteKeys().Changes(a, remote::ParseRemoteConfig(Parse(json)), "commands")) {
      found[change.key] = change.on_reload;
    }
    return found;
  };
  // The same clients written out again are no change, so a reload of an untouched file has nothing
  // to apply.
  EXPECT_TRUE(changes(R"({"clients": {"c1": {"operations": ["status"], "doors": [17]},
                                      "c2": {"operations": ["status"], "doors": "all"}}})")
                  .empty());
  using Found = std::map<std::string, OnReload>;
  // c1 is in both sets, so its changes are named member by member. c2 is gone and c3 is new, and
  // each counts as one change under the client's name. Only the unit key is refused.
  EXPECT_EQ(changes(R"({"unit_key": "other.key", "window_s": 30, "clients": {
                          "c1": {"operations": ["status", "door.open"], "doors": "all", "rate_per_minute": 5},
                          "c3": {"operations": ["status"], "doors": "all"}}})"),
            (Found{{"commands.unit_key", OnReload::kRefused},
                   {"commands.window_s", OnReload::kLive},
                   {"commands.clients.c1.operations", OnReload::kLive},
                   {"commands.clients.c1.doors", OnReload::kLive},
                   {"commands.clients.c1.rate_per_minute", OnReload::kLive},
                   {"commands.clients.c2", OnReload::kLive},
                   {"commands.clients.c3", OnReload::kLive}}));

  std::vector<config_keys::KeyInfo> keys;
  remote::RemoteKeys().List("commands", keys);
  std::vector<std::string> names;
  for (const auto& key : keys) names.push_back(key.key);
  // The order counts here. Clients are named freely, so NAME stands in for the client in the keys
  // below "clients".
  EXPECT_THAT(names, ::testing::ElementsAre("commands.unit_key", "commands.clients_dir", "commands.window_s",
                                            "commands.max_request_bytes", "commands.max_wait_s", "commands.clients",
                                            "commands.clients.NAME.operations", "commands.clients.NAME.doors",
                                            "commands.clients.NAME.rate_per_minute"));
}

// A configuration with one client, central-1, and an empty folder for the keys. Each test puts in
// the files it needs, so without WriteKey() the client's key is missing.
class ClientKeyFiles : public ::testing::Test {
 protected:
  ClientKeyFiles() {
    std::filesystem::create_directories(dir_.File("clients"));
    config_.clients_dir = dir_.File("clients");
    config_.clients["central-1"].operations = {"status"};
    config_.clients["central-1"].all_doors = true;
  }

  // The public half goes exactly where ReadClientKeys() looks for it, the private half beside the
  // folder. With `replace` set, a key may be written again for the same client.
  void WriteKey(const std::string& client, const remote::PrivateKey& key) {
    key.Write(dir_.File(client + ".key"), config_.ClientKeyFile(client), /*replace=*/true);
  }

  TempDir dir_;
  remote::RemoteConfig config_;
};

TEST_F(ClientKeyFiles, ReadsEachConfiguredClientsKeyAndNoOther) {
  const remote::PrivateKey central = remote::PrivateKey::Generate();
  WriteKey("central-1", central);
  WriteKey("retired", remote::PrivateKey::Generate());  // left in the folder after its client went
  const auto keys = remote::ReadClientKeys(config_);
  ASSERT_EQ(keys.size(), 1u);
  // Compares fingerprints to show that it is this client's own key, not just some key under its
  // name.
  EXPECT_EQ(keys.at("central-1").Fingerprint(), central.Public().Fingerprint());
}

TEST_F(ClientKeyFiles, AMissingOrUnusableFileIsRefusedNamingTheClientsKeyAndTheFile) {
  const std::string file = config_.ClientKeyFile("central-1");
  try {
    // No key has been written yet, so the configured client has no file. That is an error of the
    // configuration, while the unreadable file below is a KeyError.
    remote::ReadClientKeys(config_);
    ADD_FAILURE() << "a missing key file was taken";
  } catch (const remote::RemoteConfigError& e) {
    EXPECT_THAT(e.what(), HasSubstr("commands.clients.central-1: its key file " + file));
  }
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the file is read. The PEM frame is right and only the content is not a key.
  std::ofstream(file) << "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
  try {
    remote::ReadClientKeys(config_);
    ADD_FAILURE() << "a bad key file was taken";
  } catch (const remote::KeyError& e) {
    EXPECT_THAT(e.what(), HasSubstr("commands.clients.central-1: "));
    // The message has to name the file as well as the client, so that whoever reads it knows which
    // one to replace.
    EXPECT_THAT(e.what(), HasSubstr(file));
  }
}

}  // namespace remote_config_test
