#pragma once

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>

#include "store/database.h"
#include "store/transaction.h"
#include "tests/support/door_probe.h"

// Makes inserts on the device's own connection fail: after `skip` inserts
// that pass, the next `n` fail, through a temporary trigger that calls a
// function only that connection knows. The failures happen inside SQLite,
// as a real one would, and leave the connection open.
class FailingInserts {
 public:
  FailingInserts(DoorProbe& device, int n, int skip = 0) : skip_(skip), left_(n) {
    store::database& db = *device.db_;
    store::transaction t(db.begin());
    sqlite3* handle = db.connection().getHandle();
    sqlite3_create_function_v2(handle, "fail_now", 0, SQLITE_UTF8, this, &FailingInserts::Call, nullptr, nullptr,
                               nullptr);
    db.execute(
        "CREATE TEMP TRIGGER fail_insert BEFORE INSERT ON main.hxwpa31_event WHEN fail_now() "
        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    t.commit();
  }
  FailingInserts(const FailingInserts&) = delete;
  FailingInserts& operator=(const FailingInserts&) = delete;

 private:
  static void Call(sqlite3_context* context, int, sqlite3_value**) {
    FailingInserts* self = static_cast<FailingInserts*>(sqlite3_user_data(context));
    bool fail = false;
    if (self->skip_ > 0) {
      --self->skip_;
    } else if (self->left_ > 0) {
      --self->left_;
      fail = true;
    }
    sqlite3_result_int(context, fail ? 1 : 0);
  }

  int skip_;
  int left_;
};
