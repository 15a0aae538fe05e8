// `qelhost events` on a table of a million rows in the runner's schema, with
// the runner's indexes, each figure beside the sqlite3 shell running the
// same SQL on the same file (or, for the newest rows, beside a full scan).
// Every command is a process of its own, its output to /dev/null; its wall
// time and peak RSS come from wait4(). Each figure is the median of at
// least REPEATS runs alternating with its reference (more for commands of a
// few milliseconds, see Compare), its range printed beside it.
//   events_bench [ROWS [REPEATS]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "bench/bench_site.h"
#include "device_types/door/event_reader.h"
#include "runner/event_db.h"
#include "tests/support/event_table_text.h"

extern char** environ;

namespace {

struct Run {
  double ms = 0;
  double rss_mb = 0;
};

// Through measured_run, which times `argv` and reads its peak RSS.
Run Spawn(const std::vector<std::string>& argv, const std::string& result_file) {
  std::vector<std::string> full = {MEASURED_RUN_PATH, result_file};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const std::string& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + full[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
  }
  Run run;
  long rss_kb = 0;
  std::ifstream(result_file) >> run.ms >> rss_kb;
  run.rss_mb = static_cast<double>(rss_kb) / 1024.0;
  return run;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(sql.substr(0, 60) + ": " + text);
  }
}

// The table as the plug-in makes it, ROWS rows of 8 doors over about a
// year (31 s apart, every seventh row read out late by up to an hour, as a
// readout brings them), 5000 cards, with the runner's indexes.
void BuildTable(const std::string& file, long rows) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, kEventTableCreateText);
  Exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
               ") INSERT INTO hxwpa31_event (data_id, EventTime, ReaderChannel, EventType, CardNo, Reason) "
               "SELECT 1 + i % 8, datetime('2024-01-01', '+' || (i * 31 - (i % 7) * 600) || ' seconds'), 5 + i % 8, "
               "CASE i % 4 WHEN 1 THEN 0 WHEN 2 THEN 0 ELSE 1 END, "
               "CASE i % 4 WHEN 1 THEN '' WHEN 2 THEN '' ELSE CAST(1000000 + (i * 7919) % 5000 AS TEXT) END, "
               "CASE i % 4 WHEN 0 THEN '正常打卡' WHEN 1 THEN '开关门记录-开启' WHEN 2 THEN '开关门记录-关闭' "
               "ELSE '非注册卡打卡' END FROM n");
  for (const char* statement : qelhost::kEventIndexStatements) Exec(db, statement);
  Exec(db, "ANALYZE");
  sqlite3_close(db);
}

// The SELECT `qelhost events` runs for `filter`, its parameters written in.
std::string Sql(const qelhost::EventFilter& filter) {
  std::string sql = qelhost::EventSelectText(filter);
  auto put = [&sql](const std::string& name, const std::string& value) {
    for (std::size_t at; (at = sql.find(name)) != std::string::npos;) sql.replace(at, name.size(), value);
  };
  if (filter.data_id) put(":data_id", std::to_string(*filter.data_id));
  if (filter.card) put(":card", "'" + *filter.card + "'");
  put(":since", "'" + filter.since + "'");
  put(":until_end", "'" + filter.until + "~'");
  if (filter.limit) put(":limit", std::to_string(*filter.limit));
  return sql;
}

struct Figure {
  std::vector<double> ms, rss;
  double Median(std::vector<double> v) const {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double ms_median() const { return Median(ms); }
  double rss_median() const { return Median(rss); }
};

void Add(Figure& f, const Run& r) {
  f.ms.push_back(r.ms);
  f.rss.push_back(r.rss_mb);
}

// `what` against `reference`, alternating, REPEATS times or, for commands of
// a few milliseconds, as often as fills about two seconds (at most 200): one
// scheduler hiccup in five runs moves a median of 7 ms by a fifth.
std::string result_file;

void Compare(const std::string& name, const std::vector<std::string>& what, const std::string& reference_name,
             const std::vector<std::string>& reference, int repeats, double ratio_target, double ms_target = 0,
             double rss_target = 0) {
  Figure a, b;
  // The first pair puts the file's pages into the page cache for both.
  const double pair_ms = Spawn(what, result_file).ms + Spawn(reference, result_file).ms;
  const int runs = std::max(repeats, std::min(200, static_cast<int>(2000 / std::max(pair_ms, 1.0))));
  for (int i = 0; i < runs; ++i) {
    Add(a, Spawn(what, result_file));
    Add(b, Spawn(reference, result_file));
  }
  const double ratio = a.ms_median() / b.ms_median();
  std::printf("%s (%d runs each): %.2f ms (range %.2f-%.2f) vs %s %.2f ms (range %.2f-%.2f): ratio %.3f", name.c_str(),
              runs, a.ms_median(), *std::min_element(a.ms.begin(), a.ms.end()),
              *std::max_element(a.ms.begin(), a.ms.end()), reference_name.c_str(), b.ms_median(),
              *std::min_element(b.ms.begin(), b.ms.end()), *std::max_element(b.ms.begin(), b.ms.end()), ratio);
  if (ratio_target > 0) std::printf(", target <= %.2f %s", ratio_target, ratio <= ratio_target ? "met" : "MISSED");
  if (ms_target > 0)
    std::printf("; %.2f ms, target <= %.0f ms %s", a.ms_median(), ms_target,
                a.ms_median() <= ms_target ? "met" : "MISSED");
  std::printf("; peak RSS %.1f MB vs %.1f MB", a.rss_median(), b.rss_median());
  if (rss_target > 0)
    std::printf(", target <= %.0f MB %s", rss_target, a.rss_median() <= rss_target ? "met" : "MISSED");
  std::printf("\n");
  std::fflush(stdout);
  Report(name + ": time", a.ms_median(), "ms");
  Report(name + ": " + reference_name + " time", b.ms_median(), "ms");
  Report(name + ": time ratio", ratio, "x");
  Report(name + ": peak RSS", a.rss_median(), "MB");
  Report(name + ": " + reference_name + " peak RSS", b.rss_median(), "MB");
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const char* tmp = std::getenv("TMPDIR");
  char pattern[4096];
  std::snprintf(pattern, sizeof pattern, "%s/events-bench-XXXXXX", tmp ? tmp : "/tmp");
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  const std::string file = dir + "/QelDevice.db";
  result_file = dir + "/run.txt";
  try {
    const auto built = std::chrono::steady_clock::now();
    BuildTable(file, rows);
    std::printf("table of %ld rows built in %.1f s (%s)\n", rows,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count(), file.c_str());
    const std::string qelhost = QELHOST_EXE_PATH;
    auto events = [&](std::vector<std::string> extra) {
      std::vector<std::string> argv = {qelhost, "events", "--db", file};
      argv.insert(argv.end(), extra.begin(), extra.end());
      return argv;
    };
    auto shell = [&](const std::string& mode, const qelhost::EventFilter& filter) {
      return std::vector<std::string>{"sqlite3", "-readonly", mode, "-header", file, Sql(filter)};
    };

    qelhost::EventFilter by_time;
    by_time.by_time = true;
    // What starting each program costs, apart from any query (`events` is
    // the executable alone; the other subcommands load the commands library).
    Compare("events start", {qelhost, "events", "--help"}, "sqlite3 shell start", {"sqlite3", "-version"}, repeats, 0);
    Compare("newest 20", events({"--limit", "20", "--format", "csv"}), "full scan (all rows, by time)",
            events({"--format", "csv"}), repeats, 0.02, 10);

    qelhost::EventFilter week = by_time;
    week.since = "2024-06-03 00:00:00";
    week.until = "2024-06-09 23:59:59";
    Compare("a week", events({"--since", "2024-06-03", "--until", "2024-06-09", "--format", "csv"}), "sqlite3 shell",
            shell("-csv", week), repeats, 1.2);
    qelhost::EventFilter card = by_time;
    card.card = "1002345";
    Compare("one card", events({"--card", "1002345", "--format", "csv"}), "sqlite3 shell", shell("-csv", card), repeats,
            1.2);
    qelhost::EventFilter door = by_time;
    door.data_id = 3;
    Compare("one door", events({"--data-id", "3", "--format", "csv"}), "sqlite3 shell", shell("-csv", door), repeats,
            1.2);
    qelhost::EventFilter door_week = week;
    door_week.data_id = 3;
    Compare("one door, a week",
            events({"--data-id", "3", "--since", "2024-06-03", "--until", "2024-06-09", "--format", "csv"}),
            "sqlite3 shell", shell("-csv", door_week), repeats, 1.2);

    const struct {
      const char* format;
      const char* shell_mode;
    } dumps[] = {{"csv", "-csv"}, {"json", "-json"}, {"jsonl", "-json"}, {"table", "-column"}};
    for (const auto& d : dumps) {
      Compare(std::string("full dump, ") + d.format, events({"--format", d.format}),
              std::string("sqlite3 shell ") + d.shell_mode, shell(d.shell_mode, by_time), repeats, 1.2, 0, 20);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "events_bench: %s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
