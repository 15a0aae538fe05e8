// The request ids kept in the event database against a replay.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "cards/table_versions.h"
#include "remote/replay_guard.h"
#include "tests/support/event_database.h"
#include "tests/support/temp_dir.h"

namespace replay_guard_test {

// Each test gets a new event database in a folder of its own, so ids remembered by one test are
// unknown to the next.
class ReplayGuardTest : public ::testing::Test {
 protected:
  ReplayGuardTest() : database_(dir_.File("QelDevice.db")) { CreateEventDatabase(database_); }

  // dir_ has to stay above database_: members are built in this order, and the path is made from
  // the folder.
  TempDir dir_;
  const std::string database_;
};

TEST_F(ReplayGuardTest, RefusesAnIdSeenBeforeFromTheSameClientAlsoAfterARestart) {
  constexpr std::int64_t now = 1800000000;
  {
    remote::ReplayGuard guard(database_);
    guard.MakeTables();
    // An empty result means that the request is accepted and its id is now remembered.
    EXPECT_FALSE(guard.Remember("c1", "r1", now - 3, now, 60));
    EXPECT_FALSE(guard.Remember("c2", "r1", now, now, 60));  // another client's id space
    const auto again = guard.Remember("c1", "r1", now - 3, now + 1, 60);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->reason, "replayed");
    EXPECT_EQ(again->text, "request r1 was seen before from c1");
  }
  remote::ReplayGuard restarted(database_);
  // The tables exist already. Making them again must keep their rows, or the replay below would be
  // accepted.
  restarted.MakeTables();
  const auto after = restarted.Remember("c1", "r1", now - 3, now + 2, 60);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->reason, "replayed");

  SQLite::Database db(database_);
  EXPECT_EQ(qelhost::TableVersion(db, remote::kRequestTable), 1);
}

TEST_F(ReplayGuardTest, ForgetsIdsReceivedMoreThanTwoWindowsAgo) {
  constexpr std::int64_t now = 1800000000;
  remote::ReplayGuard guard(database_);
  guard.MakeTables();
  EXPECT_FALSE(guard.Remember("c1", "old", now, now, 60));
  EXPECT_FALSE(guard.Remember("c1", "kept", now + 100, now + 100, 60));
  // Two windows of 60 s are 120 s: "old" is now 121 s back, "kept" only 21 s.
  EXPECT_FALSE(guard.Remember("c1", "new", now + 121, now + 121, 60));  // forgets "old", not "kept"
  SQLite::Database db(database_);
  EXPECT_EQ(db.execAndGet("SELECT group_concat(request_id) FROM (SELECT request_id FROM qelhost_remote_request "
                          "ORDER BY received_at)")
                .getString(),
            "kept,new");
}

TEST_F(ReplayGuardTest, ADatabaseFaultRefusesTheRequestNamingTheFault) {
  remote::ReplayGuard guard(database_);
  guard.MakeTables();
  // A second connection drops the table while the guard is in use, and closes at the end of the
  // statement.
  SQLite::Database(database_, SQLite::OPEN_READWRITE).exec("DROP TABLE qelhost_remote_request");
  // The database error comes back as a refusal and not as an exception: an id that was not
  // recorded could not be recognised later.
  const auto refused = guard.Remember("c1", "r1", 1800000000, 1800000000, 60);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "unavailable");
  EXPECT_NE(refused->text.find("the request ids cannot be recorded: no such table"), std::string::npos)
      << refused->text;
}

}  // namespace replay_guard_test
