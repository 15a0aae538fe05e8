// The uplink's parts that need no broker: the acknowledgement window, the
// acknowledged id's file, the "uplink" key, the password file, and how the
// status and metrics show the figures.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "runner/config.h"
#include "runner/uplink_status.h"
#include "tests/support/temp_dir.h"
#include "uplink/ack_file.h"
#include "uplink/ack_window.h"
#include "uplink/uplink.h"
#include "uplink/uplink_config.h"

namespace {

using ::testing::HasSubstr;

// Exercises the uplink's local state, configuration and figures through return values, thrown
// messages and the files left on disk. The tests share nothing: each one that needs files makes
// its own temporary folder. Within a test the order often matters, because later steps build on
// the window or file the earlier ones left. Many failure cases compare message text, since that is
// what points to the key or path at fault.
TEST(UplinkAckWindow, MovesOnlyPastIdsWhoseEveryPredecessorIsAcknowledged) {
  uplink::AckWindow window(10);
  for (std::int64_t id : {11, 12, 14, 15}) window.Sent(id);  // 13 is not a row
  // Acked() tells whether the mark moved. 14 and 12 arrive while 11 is still outstanding, so both
  // are held and the mark stays at 10.
  EXPECT_FALSE(window.Acked(14));
  EXPECT_FALSE(window.Acked(12));
  EXPECT_EQ(window.acked(), 10);
  // Filling the gap releases the held ids in one step, from 10 to 14. It stops there because 15
  // was sent but is not yet acknowledged.
  EXPECT_TRUE(window.Acked(11));
  EXPECT_EQ(window.acked(), 14);   // 11, 12 and 14 all in: 13 was never a row
  EXPECT_FALSE(window.Acked(14));  // a duplicate acknowledgement
  // Only 15 is outstanding; the repeated 14 did not lower the count a second time.
  EXPECT_EQ(window.inflight(), 1u);
  EXPECT_TRUE(window.Acked(15));
  EXPECT_EQ(window.acked(), 15);
  EXPECT_EQ(window.last_sent(), 15);
  EXPECT_EQ(window.inflight(), 0u);
}

TEST(UplinkAckFile, MissingReadsAsNothingSentAndAWrittenIdReadsBack) {
  TempDir dir;
  EXPECT_EQ(uplink::ReadAckedId(dir.File("uplink.acked")), 0);
  // This id does not fit in 32 bits, so a narrower type anywhere on the way would change it.
  uplink::WriteAckedId(dir.File("uplink.acked"), 1234567890123);
  EXPECT_EQ(uplink::ReadAckedId(dir.File("uplink.acked")), 1234567890123);
  // A shorter and lower id replaces the longer one completely: no old digits remain, and the
  // writer does not insist that ids grow.
  uplink::WriteAckedId(dir.File("uplink.acked"), 7);
  EXPECT_EQ(uplink::ReadAckedId(dir.File("uplink.acked")), 7);
  std::error_code ec;
  // The writer renames its temporary file over the real one, so nothing is left at the temporary
  // name after success.
  EXPECT_FALSE(std::filesystem::exists(dir.File("uplink.acked.tmp"), ec));
}

// It tells how far the card numbers went: private whatever the umask, and
// a link or a file left at its temporary name (a crash, another user) is
// replaced, never followed nor reused with its mode.
TEST(UplinkAckFile, IsPrivateAndFollowsNoLinkAtItsTemporaryName) {
  TempDir dir;
  const std::string file = dir.File("uplink.acked");
  // lstat looks at the name itself, so a symbolic link moved into place would report its own mode
  // and not its target's. The mask keeps the permission bits and drops the file type; a missing
  // file gives 0.
  const auto mode = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // With a umask of 0 nothing is stripped from a requested mode, so 0640 has to come from the
  // writer. The umask belongs to the whole process, hence the restore after the last write.
  const mode_t old = ::umask(0);
  uplink::WriteAckedId(file, 1);
  EXPECT_EQ(mode(file), 0640u);
  // A leftover that everyone can write to: reusing it would carry 0666 over to the final file.
  std::ofstream(file + ".tmp") << "5\n";
  ASSERT_EQ(::chmod((file + ".tmp").c_str(), 0666), 0);
  uplink::WriteAckedId(file, 2);
  EXPECT_EQ(mode(file), 0640u);
  // The link dangles on purpose. Opening through it with O_CREAT would create its target, which
  // the last check would then find.
  std::filesystem::create_symlink(dir.File("elsewhere"), file + ".tmp");
  uplink::WriteAckedId(file, 3);
  ::umask(old);
  EXPECT_EQ(mode(file), 0640u);
  EXPECT_EQ(uplink::ReadAckedId(file), 3);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere"), ec));
}

TEST(UplinkAckFile, AFileThatIsNotANumberIsRefusedRatherThanGuessed) {
  TempDir dir;
  // The texts fail in different ways: the empty one and "garbage" hold no number, "12x" leaves a
  // character after 12, and -3 parses in full but is negative.
  for (const char* text : {"", "12x\n", "-3\n", "garbage"}) {
    std::ofstream(dir.File("uplink.acked")) << text;
    EXPECT_THROW(uplink::ReadAckedId(dir.File("uplink.acked")), std::runtime_error) << text;
  }
}

// The client library says only "Invalid function arguments provided." of a
// TLS file it cannot open: the start names the key and the file.
TEST(UplinkConfig, AnUnreadableTlsFileStopsTheStartNamingItsKeyAndFile) {
  TempDir dir;
  std::ofstream(dir.File("ca.pem")) << "not read before the connection\n";
  struct Case {
    const char* key;
    std::string ca, cert, key_file, message;
  };
  // Each case has one bad path, and any other path it gives exists, so the message can only be
  // about that key. The second case uses a folder, which exists but is not a file.
  const Case cases[] = {
      {"ca_file", dir.File("none.pem"), "", "",
       "uplink.tls.ca_file: " + dir.File("none.pem") + ": No such file or directory"},
      {"cert_file", dir.File("ca.pem"), dir.path(), dir.File("ca.pem"),
       "uplink.tls.cert_file: " + dir.path() + ": not a file"},
      {"key_file", "", dir.File("ca.pem"), dir.File("gone.key"),
       "uplink.tls.key_file: " + dir.File("gone.key") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    Json::Value j;
    j["host"] = "127.0.0.1";
    j["site"] = "north-7";
    j["tls"]["ca_file"] = c.ca;
    if (!c.cert.empty()) j["tls"]["cert_file"] = c.cert;
    if (!c.key_file.empty()) j["tls"]["key_file"] = c.key_file;
    // The assignment above creates the key even for an empty path; removing it makes the key
    // absent, not empty.
    if (c.ca.empty()) j["tls"].removeMember("ca_file");
    // The database path names a file that is never created, yet the expected error is still the
    // TLS one.
    uplink::Uplink link(uplink::ParseUplinkConfig(j), dir.File("QelDevice.db"), dir.File("uplink.acked"), nullptr,
                        nullptr);
    try {
      link.Start();
      ADD_FAILURE() << c.key << ": started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.key;
    }
  }
}

TEST(UplinkConfig, DefaultsFollowTheSiteAndTls) {
  Json::Value j;
  j["host"] = "broker.example";
  j["site"] = "north-7";
  uplink::UplinkConfig c = uplink::ParseUplinkConfig(j);
  EXPECT_EQ(c.port, 1883);
  EXPECT_EQ(c.client_id, "qelhost-north-7");
  EXPECT_EQ(c.topic_prefix, "qelhost");
  EXPECT_FALSE(c.tls.enabled);
  // An empty object is enough to switch the default port from 1883 to 8883, with verification on
  // unless told otherwise.
  j["tls"] = Json::Value(Json::objectValue);
  c = uplink::ParseUplinkConfig(j);
  EXPECT_EQ(c.port, 8883);
  EXPECT_TRUE(c.tls.verify);
}

TEST(UplinkConfig, WrongKeysAreNamed) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Each row breaks one rule in an otherwise acceptable object, so the expected message does not
  // depend on the order of the checks.
  const Case cases[] = {
      {R"({"site": "a"})", "uplink.host: expected a non-empty text"},
      {R"({"host": "h"})", "uplink.site: expected a non-empty text"},
      {R"({"host": "h", "site": "a/b"})", "uplink.site: may not contain '/'"},
      {R"({"host": "h", "site": "a+"})", "uplink.site: may not contain '+'"},
      {R"({"host": "h", "site": "a", "topic_prefix": "x/#"})", "uplink.topic_prefix: may not contain '#'"},
      {R"({"host": "h", "site": "a", "port": 0})", "uplink.port: expected an integer from 1 to 65535"},
      {R"({"host": "h", "site": "a", "tls": {"cert_file": "c"}})", "uplink.tls: a client certificate needs both"},
      {R"({"host": "h", "site": "a", "tls": {"verify": "no"}})", "uplink.tls.verify: expected true or false"},
      {R"({"host": "h", "site": "a", "password_file": "p"})", "uplink.password_file: needs \"username\""},
      {R"({"host": "h", "site": "a", "mqtt_version": 3})", "uplink.mqtt_version: expected \"3.1.1\" or \"5\""},
      {R"({"host": "h", "site": "a", "password": "x"})", "uplink.password: unknown key"},
  };
  for (const Case& c : cases) {
    Json::Value j;
    Json::Reader().parse(c.json, j);
    try {
      uplink::ParseUplinkConfig(j);
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const uplink::UplinkConfigError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.json;
    }
  }
}

TEST(UplinkConfig, TheRunnersConfigurationCarriesItAndNamesTheFile) {
  // The closing brace is left off so that each case can end the object itself or add an "uplink"
  // key first.
  const std::string base = R"({"plugins": ["doortavo.so"], "ports": [{"device": "/dev/ttyUSB0",
      "devices": [{"type": "doortavo", "data_id": 17}]}])";
  EXPECT_FALSE(qelhost::ParseConfig(base + "}", "site.json").uplink);
  qelhost::RunnerConfig config = qelhost::ParseConfig(
      base + R"(, "uplink": {"host": "h", "site": "a", "username": "u", "password_file": "secret"}})", "site.json");
  ASSERT_TRUE(config.uplink);
  // The password path is relative in the text and is joined to the folder given here.
  config.ResolvePaths("/etc/qelhost");
  EXPECT_EQ(config.uplink->password_file, "/etc/qelhost/secret");
  // The inner handler checks the message and rethrows; without the rethrow the outer check would
  // see no exception and fail.
  EXPECT_THROW(
      {
        try {
          qelhost::ParseConfig(base + R"(, "uplink": {"host": "h"}})", "site.json");
        } catch (const qelhost::ConfigError& e) {
          EXPECT_THAT(e.what(), HasSubstr("site.json: uplink.site:"));
          throw;
        }
      },
      qelhost::ConfigError);
}

TEST(UplinkPasswordFile, ReadableByOthersIsRefusedWithTheModeToGiveIt) {
  TempDir dir;
  const std::string path = dir.File("password");
  std::ofstream(path) << "s3cret\n";
  ::chmod(path.c_str(), 0640);
  try {
    uplink::ReadPasswordFile(path);
    ADD_FAILURE() << "a group-readable password file was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("has mode 0640"));
    EXPECT_THAT(e.what(), HasSubstr("chmod 600"));
    // The error must not carry the file's contents, as it may end up in a log.
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("s3cret")));
  }
  ::chmod(path.c_str(), 0600);
  // The same file is accepted once only its owner can read it, and the newline written after the
  // password is not part of the result.
  EXPECT_EQ(uplink::ReadPasswordFile(path), "s3cret");
  EXPECT_THROW(uplink::ReadPasswordFile(dir.File("missing")), std::runtime_error);
}

TEST(UplinkStatus, TableLineAndMetricsShowConnectionAckedIdBacklogAndLag) {
  uplink::UplinkFigures f;
  f.connected = false;
  f.acked_id = 1042;
  f.backlog = 3;
  // The doors add up to the total backlog: 2 + 1 = 3.
  f.backlog_by_door = {{17, 2}, {18, 1}};
  f.lag_s = 12.5;
  f.last_error = "cannot reach the broker: Connection refused";
  const Json::Value j = qelhost::UplinkJson(f);
  EXPECT_EQ(qelhost::UplinkStatusLine(j),
            "uplink: not connected, acknowledged up to event 1042, backlog 3 event(s), lag 12.5 s, last error: "
            "cannot reach the broker: Connection refused\n");
  const std::string metrics = qelhost::UplinkMetricsText(f);
  // The newlines on both sides pin a whole line, so a value such as 30 could not pass for 3 in the
  // checks below.
  EXPECT_THAT(metrics, HasSubstr("\nqelhost_uplink_connected 0\n"));
  EXPECT_THAT(metrics, HasSubstr("\nqelhost_uplink_acked_event_id 1042\n"));
  EXPECT_THAT(metrics, HasSubstr("\nqelhost_uplink_backlog_events 3\n"));
  EXPECT_THAT(metrics, HasSubstr("\nqelhost_uplink_lag_seconds 12.5\n"));
  // A door's JSON carries its own backlog, 2 for door 17, beside the whole unit's 3.
  const Json::Value door = qelhost::DoorUplinkJson(f, qelhost::DoorBacklog(f, 17));
  EXPECT_EQ(door["backlog"].asInt64(), 2);
  EXPECT_EQ(door["backlog_unit"].asInt64(), 3);
  // A door with no entry in the map counts as having no backlog.
  EXPECT_EQ(qelhost::DoorBacklog(f, 19), 0);
}

}  // namespace
