#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "store/database.h"
#include "store/object_traits.h"

class hxwpa31_event;

namespace store {

// How hxwpa31_event is stored in SQLite: the statement texts, the operations
// on one record, and the table's schema function. Every operation needs a
// current transaction on `db`; SQLite's errors arrive as
// store::database_exception.
template <>
struct object_traits<hxwpa31_event> {
  using id_type = std::uint32_t;
  using pointer_type = boost::shared_ptr<hxwpa31_event>;

  static constexpr const char* insert_statement =
      "INSERT INTO \"hxwpa31_event\" (\"id\", \"data_id\", \"EventTime\", \"ReaderChannel\", \"EventType\", "
      "\"CardNo\", \"Reason\") VALUES (?, ?, ?, ?, ?, ?, ?)";
  static constexpr const char* find_statement =
      "SELECT \"hxwpa31_event\".\"id\", \"hxwpa31_event\".\"data_id\", \"hxwpa31_event\".\"EventTime\", "
      "\"hxwpa31_event\".\"ReaderChannel\", \"hxwpa31_event\".\"EventType\", \"hxwpa31_event\".\"CardNo\", "
      "\"hxwpa31_event\".\"Reason\" FROM \"hxwpa31_event\" WHERE \"hxwpa31_event\".\"id\"=?";
  static constexpr const char* update_statement =
      "UPDATE \"hxwpa31_event\" SET \"data_id\"=?, \"EventTime\"=?, \"ReaderChannel\"=?, \"EventType\"=?, "
      "\"CardNo\"=?, \"Reason\"=? WHERE \"id\"=?";
  static constexpr const char* erase_statement = "DELETE FROM \"hxwpa31_event\" WHERE \"id\"=?";
  static constexpr const char* query_statement =
      "SELECT \"hxwpa31_event\".\"id\", \"hxwpa31_event\".\"data_id\", \"hxwpa31_event\".\"EventTime\", "
      "\"hxwpa31_event\".\"ReaderChannel\", \"hxwpa31_event\".\"EventType\", \"hxwpa31_event\".\"CardNo\", "
      "\"hxwpa31_event\".\"Reason\" FROM \"hxwpa31_event\"";
  static constexpr const char* erase_query_statement = "DELETE FROM \"hxwpa31_event\"";
  static constexpr const char* drop_statement = "DROP TABLE IF EXISTS \"hxwpa31_event\"";
  static constexpr const char* create_statement =
      "CREATE TABLE \"hxwpa31_event\" (\n"
      "  \"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
      "  \"data_id\" INTEGER NOT NULL,\n"
      "  \"EventTime\" DATETIME NULL,\n"
      "  \"ReaderChannel\" INTEGER NOT NULL,\n"
      "  \"EventType\" INTEGER NOT NULL,\n"
      "  \"CardNo\" varchar(20) NOT NULL,\n"
      "  \"Reason\" varchar(20) NOT NULL)";

  // Binds all seven columns with "id" as NULL and returns the id SQLite
  // assigned, which it also writes into `object.id`. An EventTime at
  // infinity throws store::special_value before anything runs; an insert
  // that adds no row throws store::object_already_persistent.
  static id_type persist(database& db, hxwpa31_event& object);

  // The record with `id`; store::object_not_persistent when there is none.
  static pointer_type load(database& db, id_type id);
  // Writes every column but "id" to the row of `object.id`;
  // store::object_not_persistent when there is no such row.
  static void update(database& db, const hxwpa31_event& object);
  // store::object_not_persistent unless exactly one row goes.
  static void erase(database& db, id_type id);

  // `clause` ("WHERE ...", "ORDER BY ...") follows the SELECT or DELETE after
  // one space when not empty; `parameters` are bound to its "?" in order, as
  // text (SQLite's column affinity makes "17" match an integer column).
  static std::vector<pointer_type> query(database& db, const std::string& clause = "",
                                         const std::vector<std::string>& parameters = {});
  // Returns the number of rows deleted.
  static unsigned long long erase_query(database& db, const std::string& clause = "",
                                        const std::vector<std::string>& parameters = {});

  // The table's schema function (see schema_function): with `drop`, pass 1
  // asks for pass 2, which drops the table; without, pass 1 creates it.
  static bool schema(database& db, unsigned short pass, bool drop);
};

}  // namespace store
