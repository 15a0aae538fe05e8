// `qelhost audit`: the audit trail as the runner's AuditLog writes it, read
// back by the command line alone, its filters, formats and faults.
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "cards/audit_log.h"
#include "cards/audit_table.h"
#include "cli/audit_command.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_dir.h"

namespace {

using qelhost::AuditEntry;
using qelhost::AuditOptions;

// Five entries: two doors, one without a door, one card at two doors,
// details that need quoting.
void WriteTrail(const std::string& file) {
  // This temporary connection closes at the end of the statement and leaves a database file for
  // the AuditLog to open.
  SQLite::Database(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  qelhost::AuditLog log(file, true);
  log.MakeTables();
  // The tests rely on these rows getting the ids 1 to 5 in this order. Rows 4 and 5 lie on either
  // side of midnight, so an end date that is off by a second picks the wrong rows. A door or card
  // of 0 stands for none.
  const struct {
    const char* time;
    unsigned int door;
    std::int64_t card;
    const char* action;
    const char* details;
    const char* outcome;
  } entries[] = {
      {"2026-12-01 08:00:00", 0, 0, "cards import", "added 2, changed 0", "changed"},
      {"2026-12-01 08:00:05", 17, 1234567, "card add", "0012345678, 2025-06-30", "changed"},
      {"2026-12-02 09:30:00", 17, 0, "door open", "", "acknowledged"},
      {"2026-12-02 23:59:59", 18, 1234567, "card delete", "", "changed"},
      {"2026-12-03 00:00:00", 17, 0, "ioctl 320", "{\"signal_id\": \"141600010010\", \"SetValue\": \"1\"}", "refused"},
  };
  for (const auto& e : entries) {
    AuditEntry entry;
    entry.time = e.time;
    entry.user = "operator";
    entry.action = e.action;
    entry.data_id = e.door;
    entry.card_id = e.card;
    entry.details = e.details;
    entry.outcome = e.outcome;
    log.Record(entry);
  }
}

// The code starts at -1, which no test expects, so a result that was not filled in cannot pass for
// an exit code.
struct AuditRan {
  int code = -1;
  std::string out, err;
};

// Runs the command inside the test process with string streams in place of standard output and
// error, so both can be compared exactly.
AuditRan Audit(const AuditOptions& options) {
  std::ostringstream out, err;
  AuditRan ran;
  ran.code = qelhost::RunAudit(options, out, err);
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

// CSV is the default because AuditIds reads that format.
AuditOptions AuditDb(const std::string& file, const std::string& format = "csv") {
  AuditOptions options;
  options.db = file;
  options.format = format;
  return options;
}

// Drops the header line and joins what stands before the first comma of each further line, so rows
// 2, 3 and 5 give "2 3 5". It works by lines and would misread details that contain a line break;
// the trail above has none.
std::string AuditIds(const std::string& csv) {
  std::istringstream in(csv);
  std::string line, ids;
  std::getline(in, line);
  while (std::getline(in, line)) ids += (ids.empty() ? "" : " ") + line.substr(0, line.find(','));
  return ids;
}

// Each case is run twice, through the command and through AuditLog::Read, and both must give the
// same ids. The two limit cases differ: alone, a limit keeps the newest entries, here 4 and 5,
// while after a cursor it keeps the first ones that follow, here 2 and 3. Both are listed in
// ascending order.
TEST(AuditCommand, FiltersPickTheEntriesAsTheRunnersOwnReaderDoes) {
  TempDir dir;
  const std::string file = dir.File("QelDevice.db");
  WriteTrail(file);
  const struct {
    const char* name;
    std::function<void(AuditOptions&)> set;
    const char* ids;
  } cases[] = {
      {"all", [](AuditOptions&) {}, "1 2 3 4 5"},
      {"door", [](AuditOptions& o) { o.door = 17; }, "2 3 5"},
      {"card", [](AuditOptions& o) { o.card = 1234567; }, "2 4"},
      {"door and card", [](AuditOptions& o) { o.door = 18, o.card = 1234567; }, "4"},
      {"a day, both ends", [](AuditOptions& o) { o.since = "2026-12-02", o.until = "2026-12-02"; }, "3 4"},
      {"to the minute", [](AuditOptions& o) { o.since = "2026-12-01 08:00", o.until = "2026-12-01 08:00"; }, "1 2"},
      {"newest two", [](AuditOptions& o) { o.limit = 2; }, "4 5"},
      {"cursor", [](AuditOptions& o) { o.after_id = 3; }, "4 5"},
      {"cursor and limit", [](AuditOptions& o) { o.after_id = 1, o.limit = 2; }, "2 3"},
  };
  for (const auto& c : cases) {
    AuditOptions options = AuditDb(file);
    c.set(options);
    const AuditRan ran = Audit(options);
    EXPECT_EQ(ran.code, 0) << c.name << ": " << ran.err;
    EXPECT_EQ(AuditIds(ran.out), c.ids) << c.name;

    // The runner's own reader agrees on the same filter.
    qelhost::AuditFilter filter;
    filter.data_id = options.door;
    filter.card_id = options.card;
    // AuditFilter is given full times, so the missing end is filled in here. A date has 10
    // characters and takes all of " 00:00:00"; "2026-12-01 08:00" has 16, so the text from
    // position 6 on, ":00", is added. Something shorter than a date would make substr throw.
    filter.since =
        options.since.empty() ? "" : options.since + std::string(" 00:00:00").substr(options.since.size() - 10);
    // The same step with the last second: until 08:00 becomes 08:00:59, which is why the entry at
    // 08:00:05 belongs to that minute.
    filter.until =
        options.until.empty() ? "" : options.until + std::string(" 23:59:59").substr(options.until.size() - 10);
    filter.limit = options.limit;
    filter.after_id = options.after_id;
    std::string ids;
    qelhost::AuditLog(file, false).Read(filter, [&ids](const AuditEntry& e) {
      ids += (ids.empty() ? "" : " ") + std::to_string(e.id);
    });
    EXPECT_EQ(ids, c.ids) << c.name << " (AuditLog::Read)";
  }
}

// Entry 5 holds quotes and a comma in its details, so it shows each format's escaping: CSV doubles
// the quotes and ends lines with CR LF, JSON lines put a backslash before them and end with LF.
TEST(AuditCommand, PrintsEachFormatInColumnOrder) {
  TempDir dir;
  const std::string file = dir.File("QelDevice.db");
  WriteTrail(file);
  AuditOptions options = AuditDb(file);
  options.after_id = 4;
  const struct {
    const char* format;
    const char* printed;
  } cases[] = {
      {"csv",
       "id,time,user,action,data_id,card_id,details,outcome\r\n"
       "5,2026-12-03 00:00:00,operator,ioctl 320,17,0,\"{\"\"signal_id\"\": \"\"141600010010\"\", \"\"SetValue\"\": "
       "\"\"1\"\"}\",refused\r\n"},
      {"jsonl",
       "{\"id\": 5, \"time\": \"2026-12-03 00:00:00\", \"user\": \"operator\", \"action\": \"ioctl 320\", "
       "\"data_id\": 17, \"card_id\": 0, \"details\": \"{\\\"signal_id\\\": \\\"141600010010\\\", \\\"SetValue\\\": "
       "\\\"1\\\"}\", \"outcome\": \"refused\"}\n"},
  };
  for (const auto& c : cases) {
    options.format = c.format;
    const AuditRan ran = Audit(options);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, c.printed) << c.format;
  }
  options.format = "json";
  // No entry lies after id 5, and JSON output must still be a valid document, hence the empty
  // array.
  options.after_id = 5;
  EXPECT_EQ(Audit(options).out, "[]\n");
  options.format = "table";
  // Entries 4 and 5 together show that columns are as wide as their longest value, that empty
  // details print as a dash and that the last column gets no padding.
  options.after_id = 3;
  EXPECT_EQ(Audit(options).out,
            "id  time                 user      action       data_id  card_id  details                                 "
            "        outcome\n"
            "4   2026-12-02 23:59:59  operator  card delete  18       1234567  -                                       "
            "        changed\n"
            "5   2026-12-03 00:00:00  operator  ioctl 320    17       0        {\"signal_id\": "
            "\"141600010010\", \"SetValue\": \"1\"}  refused\n");
}

// A database from before the audit trail has no entries, not a fault; one
// that is not there or not SQLite is (exit 1); a wrong time is an option
// fault (exit 2). None of them leaves a file behind.
TEST(AuditCommand, ReadsOnlyAndTellsTheFaultsApart) {
  TempDir dir;
  const std::string old = dir.File("old.db"), junk = dir.File("junk.db");
  SQLite::Database(old, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE hxwpa31_event (id INTEGER)");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // command opens the file.
  std::ofstream(junk) << "not a database";
  const struct {
    std::string file;
    std::string since;
    int code;
    const char* says;
  } cases[] = {
      {old, "", 0, ""},
      {dir.File("missing.db"), "", 1, "cannot be opened"},
      {junk, "", 1, "junk.db"},
      {old, "yesterday", 2, "--since: \"yesterday\" is not a time"},
  };
  for (const auto& c : cases) {
    AuditOptions options = AuditDb(c.file);
    options.since = c.since;
    const AuditRan ran = Audit(options);
    EXPECT_EQ(ran.code, c.code) << c.file;
    // For the first case the wanted text is empty, and an empty text is found in any string, so
    // that case rests on the exit code and the output.
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
    if (c.code == 0) {
      // Without an audit table the CSV still has its header, so a reader of the output gets the
      // same columns as usual.
      EXPECT_EQ(ran.out, "id,time,user,action,data_id,card_id,details,outcome\r\n");
    }
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files.push_back(entry.path().filename());
  // A directory is listed in no fixed order, so the names are sorted before the comparison. The
  // list must hold neither missing.db nor any journal beside the old database.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"junk.db", "old.db"}));
}

// The executable holds `audit` itself, as it holds `events`.
TEST(AuditCommand, RunsFromTheExecutable) {
  TempDir dir;
  WriteTrail(dir.File("QelDevice.db"));
  int status = 0;
  const std::string out = RunCommand(
      std::string(QELHOST_EXE) + " audit --db " + dir.File("QelDevice.db") + " --door 18 --format csv", &status);
  // The status is in the form the wait calls use, so the exit code has to be taken out of it. Door
  // 18 occurs in entry 4 alone.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(AuditIds(out), "4");
}

}  // namespace
