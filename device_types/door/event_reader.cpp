#include "device_types/door/event_reader.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "door/door_constants.h"

namespace qelhost {
namespace {

constexpr int kBusyTimeoutMs = 2000;

// A database in WAL mode whose log is not there: no connection has it open
// (the last one to close removes the log). A read-only connection would
// create the log and its index beside it and leave them; read as immutable
// instead, which creates nothing. A writer that starts meanwhile writes into
// the new log, not into the file read here.
bool ClosedWalDatabase(const std::string& file) {
  char header[20] = {};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(header, sizeof header)) return false;
  std::error_code ec;
  return std::string(header, 16) == std::string("SQLite format 3", 16) && header[18] == 2 &&
         !std::filesystem::exists(file + "-wal", ec);
}

// `file` as a URI file name: everything but the unreserved characters and
// the slashes percent-encoded.
std::string FileUri(const std::string& file, const char* query) {
  std::string uri = "file:";
  for (unsigned char c : file) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri + "?" + query;
}

}  // namespace

void BindNamed(sqlite3_stmt* stmt, const char* name, const std::string& value) {
  const int index = sqlite3_bind_parameter_index(stmt, name);
  if (index > 0) sqlite3_bind_text(stmt, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void BindNamed(sqlite3_stmt* stmt, const char* name, long long value) {
  const int index = sqlite3_bind_parameter_index(stmt, name);
  if (index > 0) sqlite3_bind_int64(stmt, index, value);
}

std::string FileStamp(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::string();
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
         std::to_string(st.st_size) + "/" + std::to_string(st.st_ino);
}

namespace {

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

std::string EventSelectText(const EventFilter& filter) {
  std::string where;
  auto add = [&where](const char* condition) {
    where += (where.empty() ? " WHERE " : " AND ") + std::string(condition);
  };
  if (filter.data_id) add(event_where::kDataId);
  if (filter.card) add(event_where::kCard);
  if (!filter.since.empty()) add(event_where::kTimeFrom);
  // :until_end is the last second followed by a character above those of a
  // stored fraction, so that fraction still belongs to its second.
  if (!filter.until.empty()) add(event_where::kTimeUpTo);
  if (filter.after_id) add(event_where::kIdAbove);
  if (filter.up_to_id) add(event_where::kIdUpTo);
  const std::string forward = filter.by_time ? event_order::kByTime : event_order::kById;
  const std::string backward = filter.by_time ? event_order::kByTimeDescending : event_order::kByIdDescending;
  const std::string select = EventSelectText() + where;
  if (!filter.limit) return select + " ORDER BY " + forward;
  if (!filter.newest) return select + " ORDER BY " + forward + " LIMIT :limit";
  return "SELECT * FROM (" + select + " ORDER BY " + backward + " LIMIT :limit) ORDER BY " + forward;
}

EventReader::EventReader(std::string file) : file_(std::move(file)) { Open(); }

EventReader::~EventReader() { sqlite3_close(db_); }

void EventReader::Open() {
  sqlite3_close(db_);
  db_ = nullptr;
  immutable_ = ClosedWalDatabase(file_);
  if (immutable_) immutable_stamp_ = FileStamp(file_);
  const int opened = immutable_ ? sqlite3_open_v2(FileUri(file_, "mode=ro&immutable=1").c_str(), &db_,
                                                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
                                : sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  if (opened != SQLITE_OK) {
    // The constructor that called this ends by the exception: no destructor
    // closes the handle SQLite gave even for a failed open.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "no memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw EventReadError("event database " + file_ + ": cannot be opened: " + message);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

void EventReader::Fail(const std::string& what) const {
  throw EventReadError("event database " + file_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory"));
}

void EventReader::ForEach(const EventFilter& filter, const std::function<void(const StoredEvent&)>& row_read) {
  // Fails for a file that is no database and for a missing table alike;
  // SQLite's message tells which.
  Statement statement(db_, EventSelectText(filter));
  sqlite3_stmt* stmt = statement.get();
  if (stmt == nullptr) Fail("cannot be read");
  if (filter.data_id) BindNamed(stmt, ":data_id", *filter.data_id);
  if (filter.card) BindNamed(stmt, ":card", *filter.card);
  BindNamed(stmt, ":since", filter.since);
  BindNamed(stmt, ":until_end", TimeUpToValue(filter.until));
  if (filter.after_id) BindNamed(stmt, ":after_id", *filter.after_id);
  if (filter.up_to_id) BindNamed(stmt, ":up_to_id", *filter.up_to_id);
  if (filter.limit) BindNamed(stmt, ":limit", *filter.limit);

  StoredEvent row;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    ReadStoredEvent(stmt, row);
    row_read(row);
  }
  if (step != SQLITE_DONE) Fail("reading stopped");
}

void EventReader::ForEachRow(const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind,
                             const std::function<void(sqlite3_stmt*)>& row) {
  Statement statement(db_, sql);
  sqlite3_stmt* stmt = statement.get();
  if (stmt == nullptr) Fail("cannot be read");
  bind(stmt);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
  if (step != SQLITE_DONE) Fail("reading stopped");
}

long long EventReader::MaxId() {
  Statement statement(db_, event_sql::kMaxId);
  if (statement.get() == nullptr) Fail("cannot be read");
  const int step = sqlite3_step(statement.get());
  if (step != SQLITE_ROW) Fail("reading stopped");
  return sqlite3_column_int64(statement.get(), 0);
}

EventReader::NewestTimes EventReader::Newest() {
  Statement statement(db_, event_sql::kNewestTimes);
  if (statement.get() == nullptr) Fail("cannot be read");
  sqlite3_bind_text(statement.get(), 1, door_constants::kOpeningReason, -1, SQLITE_STATIC);
  sqlite3_bind_text(statement.get(), 2, door_constants::kClosingReason, -1, SQLITE_STATIC);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) Fail("reading stopped");
  auto text = [&](int column) -> std::optional<std::string> {
    const unsigned char* value = sqlite3_column_text(statement.get(), column);
    if (value == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value));
  };
  return {text(0), text(1)};
}

std::optional<long long> EventReader::DataVersion() const {
  Statement statement(db_, "PRAGMA data_version");
  if (statement.get() == nullptr || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(statement.get(), 0);
}

bool EventReader::Changed() {
  // A file read as immutable shows no writer's commits; once a writer has
  // opened it (its log is there) it is read the ordinary way.
  // So is one whose writer came and went: its last close moved the log
  // into the file, which shows in the file's time and size.
  if (immutable_ && (!ClosedWalDatabase(file_) || FileStamp(file_) != immutable_stamp_)) {
    Open();
    data_version_.reset();
  }
  std::optional<long long> version = DataVersion();
  if (!version && !immutable_ && ClosedWalDatabase(file_)) {
    // Opened in the moment a writer that came and went removed its log: a
    // read-only connection cannot make it again. The file holds everything
    // now; read it as such.
    Open();
    data_version_.reset();
    version = DataVersion();
  }
  if (!version) Fail("cannot be read");
  const bool changed = !data_version_ || *data_version_ != *version;
  data_version_ = version;
  return changed;
}

std::vector<StoredEvent> QueryEvents(const std::string& file, const EventFilter& filter) {
  std::vector<StoredEvent> rows;
  EventReader(file).ForEach(filter, [&rows](const StoredEvent& row) { rows.push_back(row); });
  return rows;
}

std::vector<StoredEvent> ReadEvents(const std::string& file) {
  try {
    return QueryEvents(file, EventFilter());
  } catch (const EventReadError&) {
    return {};
  }
}

}  // namespace qelhost
