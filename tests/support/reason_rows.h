#pragma once

// Events told apart by their reason: one saved through a database object,
// and the count of rows with it, read beside the store.
#include <string>

#include "door/event/hxwpa31_event.h"
#include "store/database.h"
#include "store/transaction.h"
#include "tests/support/sql_file.h"

inline void SaveWithReason(store::database& db, const std::string& reason) {
  hxwpa31_event e;
  e.data_id = 17;
  e.ReaderChannel = 5;
  e.EventType = 1;
  e.Reason = reason;
  store::transaction t(db.begin());
  db.persist(e);
  t.commit();
}

inline long long Rows(const std::string& path, const std::string& reason) {
  SqlFile f(path);
  return std::stoll(*f.Scalar("SELECT count(*) FROM hxwpa31_event WHERE Reason='" + reason + "'"));
}
