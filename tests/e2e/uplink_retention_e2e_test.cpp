// Retention beside the uplink: rows the broker has not acknowledged are the
// uplink's outbox, so a pass never deletes them, however small the rows rule;
// once the broker acknowledges them they go down to that rule.
#include <filesystem>

#include "host/compact_json.h"
#include "tests/e2e/end_to_end.h"
#include "tests/support/event_table_text.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/sql_file.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, RetentionKeepsWhatTheUplinksBrokerHasNotAcknowledged) {
  if (!MqttBroker::Available()) GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps installs it)";
  // Its port is known now; it listens only later, so until then nothing
  // beyond the acknowledged id left by an earlier run is acknowledged.
  MqttBroker broker(dir_);

  // Ten stored events; an earlier run's broker had acknowledged up to id 3.
  const std::string data_dir = bench_->data_dir();
  std::filesystem::create_directories(data_dir);
  const std::string database = data_dir + "/QelDevice.db";
  {
    std::ofstream{database};
    SqlFile db(database);
    db.Exec(kEventTableCreateText);
    db.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
        "INSERT INTO hxwpa31_event SELECT NULL, 17, datetime('now', 'localtime'), 5, 1, CAST(i AS TEXT), '正常打卡' "
        "FROM n");
  }
  std::ofstream(data_dir + "/uplink.acked") << "3\n";

  StartSim();
  Json::Value config = UplinkConfig(broker.port());
  config["retention"]["rows"] = 1;
  config["retention"]["interval_s"] = 1;
  std::ofstream(config_) << CompactJson(config);
  StartRunner();

  auto count = [&](const std::string& where) {
    return std::stoll(SqlFile(database).Scalar("SELECT count(*) FROM hxwpa31_event WHERE " + where).value_or("-1"));
  };
  // A pass has run: it deleted what was acknowledged and nothing more.
  ASSERT_TRUE(Until(
      [&] { return ReadFile(dir_ + "/runner.log").find(" old event(s) deleted from ") != std::string::npos; }, 20000));
  EXPECT_NE(ReadFile(dir_ + "/runner.log").find("event retention: 3 old event(s) deleted"), std::string::npos);
  EXPECT_EQ(count("id <= 3"), 0);
  EXPECT_EQ(count("id BETWEEN 4 AND 10"), 7);
  const Json::Value uplink = Status()["uplink"];
  EXPECT_FALSE(uplink["connected"].asBool()) << uplink.toStyledString();
  EXPECT_EQ(uplink["acked_id"].asInt64(), 3) << uplink.toStyledString();

  // The broker comes up: the uplink sends ids 4 to 10, the broker
  // acknowledges them, and the next passes delete down to the newest row.
  broker.Start();
  ASSERT_TRUE(Until([&] { return Status()["uplink"]["acked_id"].asInt64() >= 10; }, 60000))
      << Status().toStyledString();
  ASSERT_TRUE(Until([&] { return count("1") == 1; }, 20000));
  EXPECT_EQ(count("id = (SELECT max(id) FROM hxwpa31_event)"), 1);
  EXPECT_GE(count("id >= 10"), 1);

  EXPECT_EQ(StopRunner(), 0);
}

}  // namespace
}  // namespace e2e
