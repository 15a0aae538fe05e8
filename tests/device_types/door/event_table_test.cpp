// The host's home of the event table held against the plug-in's mapping,
// which makes the table: the same columns in the same order with the same
// declared types, every statement text valid on the mapping's table, and a
// row the mapping stores read back into the fields of the same names.
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "device_types/door/event_reader.h"
#include "device_types/door/event_table.h"
#include "door/event/hxwpa31_event.h"
#include "door/event/hxwpa31_event_mapping.h"
#include "store/database.h"
#include "store/transaction.h"
#include "tests/support/sql_file.h"
#include "tests/support/temp_dir.h"

namespace {

using qelhost::EventColumn;
using qelhost::kEventColumns;
using qelhost::StoredEvent;
using traits = store::object_traits<hxwpa31_event>;

// A fresh directory whose QelDevice.db holds the table the mapping makes.
struct MappingTable {
  MappingTable() { file.Exec(traits::create_statement); }
  TempDir dir;
  bool made = std::ofstream("QelDevice.db").good();  // an empty file is an empty database
  SqlFile file{"QelDevice.db"};
};

// What each column's member holds: "integer", "text" or "nullable text".
template <typename T>
std::string Kind() {
  if constexpr (std::is_same_v<T, long long>) return "integer";
  if constexpr (std::is_same_v<T, std::string>) return "text";
  if constexpr (std::is_same_v<T, std::optional<std::string>>) return "nullable text";
  return "?";
}

// An integer member of the plug-in's record fits the host's field.
template <typename Member>
constexpr bool FitsLongLong() {
  return std::numeric_limits<Member>::min() >= std::numeric_limits<long long>::min() &&
         std::numeric_limits<Member>::max() <= std::numeric_limits<long long>::max();
}

TEST(EventTable, ItsColumnsAreTheMappingsInOrderWithTheirDeclaredTypes) {
  MappingTable table;
  sqlite3_stmt* info = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(table.file.handle(), (std::string("PRAGMA table_info(") + qelhost::kEventTable + ")").c_str(),
                         -1, &info, nullptr),
      SQLITE_OK);
  std::size_t i = 0;
  for (; sqlite3_step(info) == SQLITE_ROW; ++i) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(info, 1));
    ASSERT_LT(i, kEventColumns.size()) << "the mapping's table has a column more: " << name;
    SCOPED_TRACE(name);
    EXPECT_EQ(kEventColumns[i].name, name);
    EXPECT_EQ(kEventColumns[i].declared_type, std::string(reinterpret_cast<const char*>(sqlite3_column_text(info, 2))));
    EXPECT_EQ(kEventColumns[i].nullable, sqlite3_column_int(info, 3) == 0);
  }
  sqlite3_finalize(info);
  EXPECT_EQ(i, kEventColumns.size()) << "the host knows a column the mapping's table lacks";

  // The mapping's insert names the columns in the same order.
  std::string insert_columns;
  for (const EventColumn& column : kEventColumns) {
    insert_columns += (insert_columns.empty() ? "\"" : ", \"") + std::string(column.name) + "\"";
  }
  EXPECT_NE(std::string(traits::insert_statement).find("(" + insert_columns + ")"), std::string::npos)
      << traits::insert_statement;

  // Each field's type follows its column's: an INTEGER column a 64-bit
  // integer, text otherwise, the nullable one optional.
  std::vector<std::string> kinds;
  StoredEvent event;
  qelhost::ForEachEventField(event, [&kinds](const EventColumn&, auto& value) {
    kinds.push_back(Kind<std::remove_reference_t<decltype(value)>>());
  });
  ASSERT_EQ(kinds.size(), kEventColumns.size());
  for (std::size_t c = 0; c < kinds.size(); ++c) {
    const EventColumn& column = kEventColumns[c];
    const std::string expected = std::string(column.declared_type) == "INTEGER" ? "integer"
                                 : column.nullable                              ? "nullable text"
                                                                                : "text";
    EXPECT_EQ(kinds[c], expected) << column.name;
  }
  static_assert(FitsLongLong<decltype(hxwpa31_event::id)>() && FitsLongLong<decltype(hxwpa31_event::data_id)>() &&
                FitsLongLong<decltype(hxwpa31_event::ReaderChannel)>() &&
                FitsLongLong<decltype(hxwpa31_event::EventType)>());
  static_assert(std::is_same_v<decltype(hxwpa31_event::CardNo), decltype(StoredEvent::CardNo)> &&
                std::is_same_v<decltype(hxwpa31_event::Reason), decltype(StoredEvent::Reason)>);
}

TEST(EventTable, EveryStatementTextIsValidOnTheMappingsTable) {
  MappingTable table;
  const std::string due_both =
      std::string("(") + qelhost::event_where::kIdAtMostCount + " OR " + qelhost::event_where::kTimeBefore + ")";
  std::vector<std::string> texts = {
      qelhost::EventSelectText(),
      qelhost::event_sql::After(),
      qelhost::event_sql::NewestPerDoor(),
      qelhost::event_sql::kMaxId,
      qelhost::event_sql::kCountAfterPerDoor,
      qelhost::event_sql::kIdBelowNewest,
      qelhost::event_sql::RetentionDeleteText(due_both),
      qelhost::event_sql::RetentionDeleteText(qelhost::event_where::kTimeBefore),
  };
  // Every condition and order of the reader, all at once.
  qelhost::EventFilter all;
  all.data_id = 17;
  all.card = "1";
  all.since = "2024-01-01 00:00:00";
  all.until = "2024-12-31 23:59:59";
  all.after_id = 1;
  all.up_to_id = 9;
  for (const bool by_time : {false, true}) {
    for (const bool newest : {false, true}) {
      all.by_time = by_time;
      all.newest = newest;
      all.limit = 5;
      texts.push_back(qelhost::EventSelectText(all));
      all.limit.reset();
      texts.push_back(qelhost::EventSelectText(all));
    }
  }
  for (const char* index : qelhost::kEventIndexStatements) texts.push_back(index);
  for (const std::string& text : texts) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(table.file.handle(), text.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << text << ": " << sqlite3_errmsg(table.file.handle());
    sqlite3_finalize(stmt);
  }
  // The SELECT gives the columns in kEventColumns' order, the row reader's.
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(table.file.handle(), qelhost::EventSelectText().c_str(), -1, &select, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_column_count(select), static_cast<int>(kEventColumns.size()));
  for (std::size_t c = 0; c < kEventColumns.size(); ++c) {
    EXPECT_EQ(std::string(sqlite3_column_name(select, static_cast<int>(c))), kEventColumns[c].name);
  }
  sqlite3_finalize(select);
}

TEST(EventTable, ARowTheMappingStoresReadsBackIntoTheFieldsOfItsColumns) {
  MappingTable table;
  using boost::posix_time::ptime;
  const ptime morning(boost::gregorian::date(2024, 3, 5), boost::posix_time::time_duration(7, 8, 9));
  const struct {
    ptime time;
    std::optional<std::string> text;
  } times[] = {
      {morning, std::string("2024-03-05 07:08:09")},
      {morning + boost::posix_time::milliseconds(250), std::string("2024-03-05 07:08:09.250000")},
      {ptime(boost::posix_time::not_a_date_time), std::nullopt},
  };
  {
    store::database db("QelDevice.db");
    for (const auto& t : times) {
      // Distinct values in every column, so that two swapped show.
      hxwpa31_event e;
      e.data_id = 17;
      e.EventTime = t.time;
      e.ReaderChannel = -56;
      e.EventType = 3;
      e.CardNo = "12345678";
      e.Reason = "刷卡开门";
      store::transaction tx(db.begin());
      db.persist(e);
      tx.commit();
    }
  }
  const std::vector<StoredEvent> rows = qelhost::ReadEvents("QelDevice.db");
  ASSERT_EQ(rows.size(), std::size(times));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(times[i].text.value_or("NULL"));
    EXPECT_EQ(rows[i].id, static_cast<long long>(i + 1));
    EXPECT_EQ(rows[i].data_id, 17);
    EXPECT_EQ(rows[i].EventTime, times[i].text);
    EXPECT_EQ(rows[i].ReaderChannel, -56);
    EXPECT_EQ(rows[i].EventType, 3);
    EXPECT_EQ(rows[i].CardNo, "12345678");
    EXPECT_EQ(rows[i].Reason, "刷卡开门");
    // The host's time text is the one the plug-in stores.
    EXPECT_EQ(qelhost::EventTimeText(times[i].time), times[i].text);
  }
}

}  // namespace
