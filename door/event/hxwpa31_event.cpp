/*
 * Reads and writes door events as rows of one SQLite table, with one prepared statement per call.
 * Writes fill their placeholders through bind_values and reads go through read_row, so both depend
 * on the column order of the statement texts. load and query share that reader, while query and
 * erase_query share the way a caller's clause and its parameters are attached. SQLite's exceptions
 * are turned into the store's own before they leave a call.
 */
#include "door/event/hxwpa31_event.h"

#include <optional>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "store/exceptions.h"
#include "store/sqlite_error.h"
#include "store/time_text.h"

hxwpa31_event::hxwpa31_event()
    : id(0), data_id(0), EventTime(boost::posix_time::not_a_date_time), ReaderChannel(0), EventType(0) {}

namespace store {

namespace {

using traits = object_traits<hxwpa31_event>;

// Every statement is made, used and destroyed inside one call, so none can
// outlive the connection.

void bind_time(SQLite::Statement& s, int index, const std::optional<std::string>& text) {
  if (text) {
    s.bind(index, *text);
  } else {
    s.bind(index);
  }
}

// Binds data_id .. Reason from `first` on; `time` is EventTime's text,
// worked out before any statement exists.
void bind_values(SQLite::Statement& s, int first, const hxwpa31_event& o, const std::optional<std::string>& time) {
  // persist passes 2 as `first`, since its placeholder 1 is the id, so Reason lands on 7. update
  // passes 1, so Reason lands on 6 and 7 is left for the id.
  s.bind(first, static_cast<std::int64_t>(o.data_id));
  bind_time(s, first + 1, time);
  s.bind(first + 2, o.ReaderChannel);
  s.bind(first + 3, o.EventType);
  s.bind(first + 4, o.CardNo);
  s.bind(first + 5, o.Reason);
}

traits::pointer_type read_row(const SQLite::Statement& s) {
  traits::pointer_type o(new hxwpa31_event);
  // Columns count from 0, though placeholders count from 1. The order is that of find_statement
  // and query_statement, which must list the same columns in step.
  o->id = static_cast<traits::id_type>(s.getColumn(0).getInt64());
  o->data_id = static_cast<std::uint32_t>(s.getColumn(1).getInt64());
  const SQLite::Column time = s.getColumn(2);
  // A NULL column would read as an empty string, so it is tested first to reach time_from_text as
  // an absent time.
  o->EventTime = time_from_text(time.isNull() ? std::nullopt : std::optional<std::string>(time.getString()));
  o->ReaderChannel = s.getColumn(3).getInt();
  o->EventType = s.getColumn(4).getInt();
  o->CardNo = s.getColumn(5).getString();
  o->Reason = s.getColumn(6).getString();
  return o;
}

std::string with_clause(const char* statement, const std::string& clause) {
  return clause.empty() ? std::string(statement) : std::string(statement) + " " + clause;
}

void bind_parameters(SQLite::Statement& s, const std::vector<std::string>& parameters) {
  // parameters[0] goes to placeholder 1. A parameter beyond the last placeholder makes SQLite
  // refuse the bind; a placeholder left unbound counts as NULL, which "=" never matches.
  for (std::size_t i = 0; i < parameters.size(); ++i) s.bind(static_cast<int>(i + 1), parameters[i]);
}

}  // namespace

traits::id_type traits::persist(database& db, hxwpa31_event& object) {
  const std::optional<std::string> time = time_to_text(object.EventTime);
  SQLite::Database& c = db.connection();
  try {
    SQLite::Statement s(c, insert_statement);
    s.bind(1);  // NULL: SQLite assigns the id
    bind_values(s, 2, object, time);
    if (s.exec() == 0) throw object_already_persistent();
    // Set at the insert, not at the commit: after a rollback the object still carries this id.
    // Persisting it again is fine, because the incoming id is ignored and overwritten.
    object.id = static_cast<id_type>(c.getLastInsertRowid());
    return object.id;
  } catch (const SQLite::Exception& e) {
    throw from_sqlite(e);
  }
}

traits::pointer_type traits::load(database& db, id_type id) {
  SQLite::Database& c = db.connection();
  try {
    SQLite::Statement s(c, find_statement);
    s.bind(1, static_cast<std::int64_t>(id));
    if (!s.executeStep()) throw object_not_persistent();
    return read_row(s);
  } catch (const SQLite::Exception& e) {
    throw from_sqlite(e);
  }
}

void traits::update(database& db, const hxwpa31_event& object) {
  const std::optional<std::string> time = time_to_text(object.EventTime);
  SQLite::Database& c = db.connection();
  try {
    SQLite::Statement s(c, update_statement);
    bind_values(s, 1, object, time);
    s.bind(7, static_cast<std::int64_t>(object.id));
    // SQLite counts a matched row as changed even when the new values equal the old, so 0 means
    // that no row has this id.
    if (s.exec() == 0) throw object_not_persistent();
  } catch (const SQLite::Exception& e) {
    throw from_sqlite(e);
  }
}

void traits::erase(database& db, id_type id) {
  SQLite::Database& c = db.connection();
  try {
    SQLite::Statement s(c, erase_statement);
    s.bind(1, static_cast<std::int64_t>(id));
    if (s.exec() != 1) throw object_not_persistent();
  } catch (const SQLite::Exception& e) {
    throw from_sqlite(e);
  }
}

std::vector<traits::pointer_type> traits::query(database& db, const std::string& clause,
                                                const std::vector<std::string>& parameters) {
  SQLite::Database& c = db.connection();
  try {
    SQLite::Statement s(c, with_clause(query_statement, clause));
    bind_parameters(s, parameters);
    std::vector<pointer_type> rows;
    while (s.executeStep()) rows.push_back(read_row(s));
    return rows;
  } catch (const SQLite::Exception& e) {
    throw from_sqlite(e);
  }
}

// An empty clause leaves the DELETE without a WHERE, so it removes every row.
unsigned long long traits::erase_query(database& db, const std::string& clause,
                                       const std::vector<std::string>& parameters) {
  SQLite::Database& c = db.connection();
  try {
    SQLite::Statement s(c, with_clause(erase_query_statement, clause));
    bind_parameters(s, parameters);
    return static_cast<unsigned long long>(s.exec());
  } catch (const SQLite::Exception& e) {
    throw from_sqlite(e);
  }
}

}  // namespace store
