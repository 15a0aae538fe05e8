// `qelhost events`: filters, formats and the read-only promise, in process.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/events_command.h"
#include "device_types/door/event_reader.h"
#include "tests/support/event_table_text.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

using qelhost::EventsOptions;
using qelhost::RunEvents;
using qelhost::TimeBound;

// Four events saved out of time order (a readout brings older swipes after
// a newer door event), one without a time, two devices, texts that need
// quoting in CSV and Chinese reasons.
void WriteEvents(const std::string& file) {
  std::ofstream{file};  // an empty file is an empty database
  SqlFile db(file);
  db.Exec(kEventTableCreateText);
  // The NULL ids let SQLite number the rows 1 to 4 in insertion order, which is what the expected
  // id lists rely on. By time the order is 3, 4, 1, 2, so output sorted by id and output sorted by
  // time can't be mistaken for each other. Adding or moving a row here shifts the expectations of
  // nearly every test below.
  db.Exec(
      "INSERT INTO hxwpa31_event VALUES "
      "(NULL, 17, '2024-03-05 07:08:09', 5, 0, '', '开关门记录-开启'),"
      "(NULL, 18, '2024-03-05 08:00:00.250000', 6, 1, '0012345678', 'a,\"b\"'),"
      "(NULL, 17, NULL, 5, 0, '', 'no time'),"
      "(NULL, 17, '2024-03-04 23:59:59', 5, 2, '1234567', '合法卡')");
}

struct Printed {
  // Starts at a value that none of the tests expects as an exit code, so a result that was never
  // filled in can't pass for a success.
  int code = -1;
  std::string out, err;
};

// Runs the command against string streams instead of the process's own output, so each test can
// check exit code, output and error text separately.
Printed Events(EventsOptions options) {
  std::ostringstream out, err;
  Printed printed;
  printed.code = RunEvents(options, out, err);
  printed.out = out.str();
  printed.err = err.str();
  return printed;
}

EventsOptions Config(const std::string& file) {
  EventsOptions options;
  options.config = file;
  return options;
}

// CSV is the default because Ids() parses that format; tests about another format name it.
EventsOptions Db(const std::string& file, const std::string& format = "csv") {
  EventsOptions options;
  options.db = file;
  options.format = format;
  return options;
}

// The ids of a CSV print, in order.
std::string Ids(const std::string& csv) {
  // Takes the text before the first comma of each line, so "2,18,..." gives "2". This relies on id
  // being the first column and on no field holding a line break. The carriage return that ends
  // each CSV line stays in the part cut away. Output with a header alone and no output at all both
  // give an empty string, so callers should check the exit code as well.
  std::istringstream in(csv);
  std::string line, ids;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) ids += (ids.empty() ? "" : " ") + line.substr(0, line.find(','));
  return ids;
}

TEST(EventsCommand, FiltersPickTheRowsAndTheNewestComeLast) {
  TempDir dir;
  WriteEvents(dir.File("QelDevice.db"));
  const struct {
    const char* name;
    std::optional<long long> data_id;
    const char* since;
    const char* until;
    // The limit keeps the newest rows but still prints them oldest first. With device 17 the time
    // order is 3, 4, 1, so a limit of 2 drops the row without a time and leaves "4 1".
    std::optional<long long> limit;
    const char* ids;
  } cases[] = {
      // A row without a time sorts first and passes no time bound.
      {"all, by time", {}, "", "", {}, "3 4 1 2"},
      {"one device", 18, "", "", {}, "2"},
      {"a day from its first second", {}, "2024-03-05", "", {}, "1 2"},
      {"a day to its last second", {}, "", "2024-03-04", {}, "4"},
      // 08:00 covers 08:00:00 to 08:00:59, fractions included.
      {"to the minute", {}, "2024-03-05 07:08:09", "2024-03-05 08:00", {}, "1 2"},
      {"to the second, exclusive of later seconds", {}, "", "2024-03-05 07:08:08", {}, "4"},
      {"the newest two, oldest first", {}, "", "", 2, "1 2"},
      {"limit with a device", 17, "", "", 2, "4 1"},
      {"limit above the count", {}, "", "", 99, "3 4 1 2"},
      {"nothing matches", 99, "", "", {}, ""},
  };
  for (const auto& c : cases) {
    // Options are built anew for each case, so a filter set by one case can't leak into the next.
    EventsOptions options = Db(dir.File("QelDevice.db"));
    options.data_id = c.data_id;
    options.since = c.since;
    options.until = c.until;
    options.limit = c.limit;
    const Printed printed = Events(options);
    EXPECT_EQ(printed.code, 0) << c.name << ": " << printed.err;
    EXPECT_EQ(Ids(printed.out), c.ids) << c.name;
  }
}

TEST(EventsCommand, FormatsKeepTheTextsWhole) {
  TempDir dir;
  WriteEvents(dir.File("QelDevice.db"));
  EventsOptions csv = Db(dir.File("QelDevice.db"));
  csv.data_id = 18;
  // Rows end in CRLF, and the reason a,"b" is wrapped in quotes with its inner quotes doubled. The
  // card number keeps its leading zeros because it is printed as text.
  EXPECT_EQ(Events(csv).out,
            "id,data_id,EventTime,ReaderChannel,EventType,CardNo,Reason\r\n"
            "2,18,2024-03-05 08:00:00.250000,6,1,0012345678,\"a,\"\"b\"\"\"\r\n");

  EventsOptions json = Db(dir.File("QelDevice.db"), "json");
  // The limit of 3 isn't reached: the upper bound drops row 2 as too late and row 3 for having no
  // time, which leaves rows 4 and 1.
  json.limit = 3;
  json.until = "2024-03-05 07:08:09";
  EXPECT_EQ(Events(json).out,
            "[\n"
            "  {\"id\": 4, \"data_id\": 17, \"EventTime\": \"2024-03-04 23:59:59\", \"ReaderChannel\": 5, "
            "\"EventType\": 2, \"CardNo\": \"1234567\", \"Reason\": \"合法卡\"},\n"
            "  {\"id\": 1, \"data_id\": 17, \"EventTime\": \"2024-03-05 07:08:09\", \"ReaderChannel\": 5, "
            "\"EventType\": 0, \"CardNo\": \"\", \"Reason\": \"开关门记录-开启\"}\n"
            "]\n");
  EventsOptions none = Db(dir.File("QelDevice.db"), "json");
  none.data_id = 99;
  // An empty result is still a complete JSON document, so a consumer can parse it without a
  // special case.
  EXPECT_EQ(Events(none).out, "[]\n");
  EventsOptions null_time = Db(dir.File("QelDevice.db"), "json");
  // Four covers the whole table, so row 3, which sorts first, is not cut off. Its missing time
  // must come out as a bare null, not as a quoted string.
  null_time.limit = 4;
  EXPECT_NE(Events(null_time).out.find("\"id\": 3, \"data_id\": 17, \"EventTime\": null,"), std::string::npos);

  // Columns line up on screen: a Chinese character takes two columns.
  EventsOptions table = Db(dir.File("QelDevice.db"), "table");
  // The lower bound drops row 3, which has no time. Each column is as wide as its widest cell plus
  // two spaces: the fractional time of row 2 sets 26 for EventTime, and its card number sets 10
  // for CardNo, which row 1 fills with blanks.
  table.since = "2024-03-04";
  EXPECT_EQ(Events(table).out,
            "id  data_id  EventTime                   ReaderChannel  EventType  CardNo      Reason\n"
            "4   17       2024-03-04 23:59:59         5              2          1234567     合法卡\n"
            "1   17       2024-03-05 07:08:09         5              0                      开关门记录-开启\n"
            "2   18       2024-03-05 08:00:00.250000  6              1          0012345678  a,\"b\"\n");
}

TEST(EventsCommand, UnreadableDatabasesAndBadOptionsAreNamed) {
  TempDir dir;
  std::ofstream(dir.File("not-sqlite.db")) << "this is no database, just text that is long enough to have a header";
  std::ofstream{dir.File("no-table.db")};
  // Creating another table turns the empty file into a real SQLite database, so this case gets
  // past opening and fails on the missing event table.
  SqlFile(dir.File("no-table.db")).Exec("CREATE TABLE other (x)");
  std::ofstream(dir.File("bad.json")) << "{\"data_dir\": 5}";
  const struct {
    const char* name;
    EventsOptions options;
    // Exit code 1 stands for a database that can't be read, 2 for a bad configuration or option.
    int code;
    std::string message;
  } cases[] = {
      {"missing file", Db(dir.File("absent.db")), 1, "event database " + dir.File("absent.db") + ": cannot be opened"},
      {"not SQLite", Db(dir.File("not-sqlite.db")), 1, "file is not a database"},
      {"no event table", Db(dir.File("no-table.db")), 1, "no such table: hxwpa31_event"},
      {"missing configuration", Config(dir.File("absent.json")), 2, "absent.json: cannot be read"},
      {"bad configuration", Config(dir.File("bad.json")), 2, "bad.json: data_dir"},
  };
  for (const auto& c : cases) {
    const Printed printed = Events(c.options);
    EXPECT_EQ(printed.code, c.code) << c.name;
    EXPECT_NE(printed.err.find(c.message), std::string::npos) << c.name << ": " << printed.err;
    // A failed run leaves standard output empty, so a script reading it never takes part of a
    // result for the whole.
    EXPECT_EQ(printed.out, "") << c.name;
  }
  // SQLite's default open mode creates a missing file, so this checks that the failed read left
  // none behind.
  EXPECT_FALSE(std::filesystem::exists(dir.File("absent.db")));

  // Reading this database would end in code 1, as the case above shows. Getting 2 instead proves
  // that the time bound is reported ahead of the missing table.
  EventsOptions bad_time = Db(dir.File("no-table.db"));
  bad_time.until = "2024-03-05 24:00";
  const Printed printed = Events(bad_time);
  EXPECT_EQ(printed.code, 2);
  EXPECT_NE(printed.err.find("--until: \"2024-03-05 24:00\" is not a time"), std::string::npos) << printed.err;
}

TEST(EventsCommand, TimeBoundsCoverTheWholeSpanTheyName) {
  // The second argument picks the end of the span: false gives its first second, true its last. A
  // bound already written to the second comes back unchanged.
  EXPECT_EQ(TimeBound("2024-03-05", false), "2024-03-05 00:00:00");
  EXPECT_EQ(TimeBound("2024-03-05", true), "2024-03-05 23:59:59");
  EXPECT_EQ(TimeBound("2024-03-05 07:08", false), "2024-03-05 07:08:00");
  EXPECT_EQ(TimeBound("2024-03-05 07:08", true), "2024-03-05 07:08:59");
  EXPECT_EQ(TimeBound("2024-03-05 07:08:09", true), "2024-03-05 07:08:09");
  // A rejected text gives an empty string. The list covers missing zero padding, a T as separator,
  // fields out of range and plain words.
  for (const char* bad : {"", "2024-3-5", "2024-03-05T07:08", "2024-00-05", "2024-03-32", "2024-03-05 7:08",
                          "2024-03-05 07:60", "2024-03-05 07:08:60", "yesterday"}) {
    EXPECT_EQ(TimeBound(bad, false), "") << bad;
  }
}

// Rollback journal and WAL alike: the file keeps its bytes and its time, and
// nothing appears beside it.
TEST(EventsCommand, ReadingChangesNothingOnDisk) {
  for (const char* mode : {"DELETE", "WAL"}) {
    TempDir dir;
    const std::string file = dir.File("QelDevice.db");
    WriteEvents(file);
    { SqlFile(file).Exec(std::string("PRAGMA journal_mode=") + mode); }
    // The snapshot is taken after the journal mode is set, because switching to WAL itself
    // rewrites the header of the database file.
    std::ifstream before_in(file, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string before((std::istreambuf_iterator<char>(before_in)), std::istreambuf_iterator<char>());
    struct stat st_before, st_after;
    ASSERT_EQ(::stat(file.c_str(), &st_before), 0);
    const auto listing_before = std::distance(std::filesystem::directory_iterator(dir.path()), {});

    for (const char* format : {"table", "csv", "json", "jsonl"}) {
      EXPECT_EQ(Events(Db(file, format)).code, 0) << mode;
    }
    // Follow mode too, stopped after its first checks.
    EventsOptions follow = Db(file, "jsonl");
    follow.follow = true;
    int checks = 0;
    // Returns false three times and true on the fourth call, which lets follow mode go through
    // some rounds before it ends.
    follow.stop = [&checks] { return ++checks > 3; };
    EXPECT_EQ(Events(follow).code, 0) << mode;

    std::ifstream after_in(file, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(::stat(file.c_str(), &st_after), 0);
    EXPECT_EQ(after, before) << mode;
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec) << mode;
    // The nanoseconds matter because a rewrite with the same bytes within the same second would
    // show nowhere else.
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec) << mode;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), listing_before) << mode;
    // The count above would miss a side file that was there both before and after, so the three
    // names are checked directly.
    EXPECT_FALSE(std::filesystem::exists(file + "-journal")) << mode;
    EXPECT_FALSE(std::filesystem::exists(file + "-wal")) << mode;
    EXPECT_FALSE(std::filesystem::exists(file + "-shm")) << mode;
  }
}

// A writer holding its connection open (as the runner does) in WAL mode:
// the reader sees what it committed and leaves its log alone.
TEST(EventsCommand, ReadsBesideAWriterThatKeepsItsConnection) {
  TempDir dir;
  const std::string file = dir.File("QelDevice.db");
  WriteEvents(file);
  // This connection stays open to the end of the test, so committed rows may still sit in the
  // write-ahead log rather than in the main file when the reader looks.
  SqlFile writer(file);
  writer.Exec("PRAGMA journal_mode=WAL");
  writer.Exec("INSERT INTO hxwpa31_event VALUES (NULL, 17, '2024-03-06 10:00:00', 5, 0, '', 'later')");
  EXPECT_EQ(Ids(Events(Db(file)).out), "3 4 1 2 5");
  // IMMEDIATE takes the write lock at once, so the read below runs while another connection holds
  // it.
  writer.Exec("BEGIN IMMEDIATE");
  writer.Exec("INSERT INTO hxwpa31_event VALUES (NULL, 17, '2024-03-07 10:00:00', 5, 0, '', 'uncommitted')");
  // A writer in the middle of its transaction does not block a WAL reader,
  // and its rows are not seen yet.
  EXPECT_EQ(Ids(Events(Db(file)).out), "3 4 1 2 5");
  writer.Exec("COMMIT");
  EXPECT_EQ(Ids(Events(Db(file)).out), "3 4 1 2 5 6");
}

TEST(EventsCommand, CardAndCursorPickTheirRows) {
  TempDir dir;
  WriteEvents(dir.File("QelDevice.db"));
  const struct {
    const char* name;
    std::optional<std::string> card;
    std::optional<long long> after_id;
    // With a cursor the limit counts from the cursor onwards: after id 1 a limit of 2 gives "2 3".
    // Without a cursor it would keep the newest rows instead.
    std::optional<long long> limit;
    const char* ids;
  } cases[] = {
      // A card is matched as its text stands: leading zeros count.
      {"one card", "1234567", {}, {}, "4"},
      {"a card with leading zeros", "0012345678", {}, {}, "2"},
      {"not the same text", "12345678", {}, {}, ""},
      // The cursor reads in id order, whatever the times.
      {"after an id", {}, 1, {}, "2 3 4"},
      {"the next two after an id", {}, 1, 2, "2 3"},
      {"after the last id", {}, 4, {}, ""},
      {"a cursor and a card", "1234567", 0, {}, "4"},
  };
  for (const auto& c : cases) {
    EventsOptions options = Db(dir.File("QelDevice.db"));
    options.card = c.card;
    options.after_id = c.after_id;
    options.limit = c.limit;
    const Printed printed = Events(options);
    EXPECT_EQ(printed.code, 0) << c.name << ": " << printed.err;
    EXPECT_EQ(Ids(printed.out), c.ids) << c.name;
  }
  EventsOptions bad = Db(dir.File("QelDevice.db"));
  // A card with a letter in it is refused as a bad option, unlike "12345678" above, which is well
  // formed and simply matches nothing.
  bad.card = "12a";
  EXPECT_EQ(Events(bad).code, 2);
}

// A script that resumes from the last id it printed, batch after batch,
// while a writer appends in its own transactions: every row once, in order.
TEST(EventsCommand, TheIdCursorMissesAndDoublesNothingWhileAWriterAppends) {
  TempDir dir;
  const std::string file = dir.File("QelDevice.db");
  WriteEvents(file);
  { SqlFile(file).Exec("PRAGMA journal_mode=WAL"); }
  constexpr int kAppended = 400;
  std::thread writer([&file] {
    SqlFile db(file);
    // Makes an insert wait up to ten seconds for a lock instead of failing at once when the
    // database is busy.
    db.Exec("PRAGMA busy_timeout=10000");
    // The stamps start at 2024-03-05 00:00:00 and go back a minute per row, so i = 90 is stamped
    // 2024-03-04 22:30:00 although its id is higher.
    for (int i = 0; i < kAppended; ++i) {
      // Times run backwards: a time cursor would lose these.
      db.Exec("INSERT INTO hxwpa31_event VALUES (NULL, 17, datetime('2024-03-05', '-" + std::to_string(i) +
              " minutes'), 5, 1, '" + std::to_string(i) + "', '正常打卡')");
    }
  });
  std::vector<long long> seen;
  // Ids start at 1, so a cursor of 0 takes in the whole table.
  long long last = 0;
  bool writer_done = false;
  for (;;) {
    // Checked before the read: a read after the writer ended sees its last row.
    const bool done_before_read = writer_done;
    EventsOptions options = Db(file, "jsonl");
    options.after_id = last;
    // A small batch forces many resumptions: 404 rows need at least 58 batches.
    options.limit = 7;
    const Printed printed = Events(options);
    ASSERT_EQ(printed.code, 0) << printed.err;
    std::istringstream lines(printed.out);
    std::string line;
    int got = 0;
    while (std::getline(lines, line)) {
      // The first colon in the line follows the "id" key. stoll skips the space after it and stops
      // at the comma.
      const long long id = std::stoll(line.substr(line.find(':') + 1));
      seen.push_back(id);
      last = id;
      ++got;
    }
    // An empty batch only proves the end if the writer had finished before that read began. Until
    // then it may just mean that the reader has caught up, so the step below waits for the writer
    // and the loop reads on.
    if (got == 0 && done_before_read) break;
    if (got == 0 && !writer_done) {
      writer.join();
      writer_done = true;
    }
  }
  ASSERT_EQ(seen.size(), 4u + kAppended);
  // Together with the size check, this catches a gap, a repeat or a swap, since each of them would
  // shift some id away from its index plus one.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<long long>(i) + 1);
}

TEST(EventsCommand, JsonLinesAreOneObjectALine) {
  TempDir dir;
  WriteEvents(dir.File("QelDevice.db"));
  EventsOptions jsonl = Db(dir.File("QelDevice.db"), "jsonl");
  jsonl.after_id = 1;
  jsonl.limit = 2;
  // There are no enclosing brackets and no commas between the objects, so each line parses alone.
  // Quotes inside a text are escaped with a backslash here, not doubled as in CSV.
  EXPECT_EQ(Events(jsonl).out,
            "{\"id\": 2, \"data_id\": 18, \"EventTime\": \"2024-03-05 08:00:00.250000\", \"ReaderChannel\": 6, "
            "\"EventType\": 1, \"CardNo\": \"0012345678\", \"Reason\": \"a,\\\"b\\\"\"}\n"
            "{\"id\": 3, \"data_id\": 17, \"EventTime\": null, \"ReaderChannel\": 5, \"EventType\": 0, "
            "\"CardNo\": \"\", \"Reason\": \"no time\"}\n");
}

// More rows than a table takes its widths from: every row printed once, in
// order, the later ones with the first page's widths.
TEST(EventsCommand, ALongTableIsPrintedWhole) {
  TempDir dir;
  const std::string file = dir.File("QelDevice.db");
  WriteEvents(file);
  // The recursive query adds 2500 rows in one statement, with ids 5 to 2504 and times later than
  // the first four, so the last row printed is 2504.
  SqlFile(file).Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO hxwpa31_event SELECT NULL, 17, datetime('2025-01-01', '+' || i || ' minutes'), 5, 1, "
      "CAST(i AS TEXT), '正常打卡' FROM n");
  const Printed printed = Events(Db(file, "table"));
  std::istringstream lines(printed.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line.substr(0, 4), "id  ");
  int rows = 0;
  while (std::getline(lines, line)) ++rows;
  EXPECT_EQ(rows, 2504);
  // The last row is 2500 minutes, or 41 hours and 40 minutes, after the start of 2025. Its padding
  // still follows row 2, near the top of the table: 26 columns for the time and 10 for the card,
  // though its own values are shorter.
  EXPECT_NE(
      printed.out.find("\n2504  17       2025-01-02 17:40:00         5              1          2500        正常打卡\n"),
      std::string::npos);
}

}  // namespace
