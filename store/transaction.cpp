#include "store/transaction.h"

#include <SQLiteCpp/Database.h>

#include <memory>
#include <mutex>
#include <string>

#include "store/database.h"
#include "store/exceptions.h"
#include "store/sqlite_error.h"

namespace store {

namespace {
thread_local transaction* tls_current = nullptr;

std::mutex commit_report_mutex;
// Shared, so that a report runs outside the lock while another is set.
std::shared_ptr<const database::commit_report> commit_sink;

void report_commit(const std::string& name) {
  std::shared_ptr<const database::commit_report> sink;
  {
    std::lock_guard<std::mutex> lock(commit_report_mutex);
    sink = commit_sink;
  }
  if (sink) (*sink)(name);
}

}  // namespace

void database::set_commit_report(commit_report report) {
  auto sink = report ? std::make_shared<const commit_report>(std::move(report)) : nullptr;
  std::lock_guard<std::mutex> lock(commit_report_mutex);
  commit_sink = std::move(sink);
}

transaction_impl::transaction_impl(database& db) : db_(db) {}

transaction_impl::~transaction_impl() {
  if (!lock_.owns_lock()) return;
  // Ended without a commit, as a rule because a statement failed: its code
  // is still the connection's last one.
  db_.note_failure(sqlite3_extended_errcode(db_.connection_->getHandle()));
  // Never throws from here; the connection is given up whatever ROLLBACK
  // reports.
  if (still_open()) db_.connection_->tryExec("ROLLBACK");
  finish();
}

void transaction_impl::commit() {
  if (!lock_.owns_lock()) throw transaction_already_finalized();
  try {
    db_.connection_->exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    db_.note_failure(e.getExtendedErrorCode());
    throw from_sqlite(e);
  }
  finish();
  report_commit(db_.name());
}

void transaction_impl::rollback() {
  if (!lock_.owns_lock()) throw transaction_already_finalized();
  db_.note_failure(sqlite3_extended_errcode(db_.connection_->getHandle()));
  const int rc = still_open() ? db_.connection_->tryExec("ROLLBACK") : SQLITE_OK;
  if (rc == SQLITE_OK) {
    finish();
    return;
  }
  const SQLite::Exception error(db_.connection_->getHandle(), rc);
  finish();
  throw from_sqlite(error);
}

// Some errors (a full disk, an I/O error) make SQLite roll back by itself;
// a ROLLBACK then would only report "no transaction is active".
bool transaction_impl::still_open() const { return sqlite3_get_autocommit(db_.connection_->getHandle()) == 0; }

void transaction_impl::finish() { db_.release(lock_); }

transaction::transaction(transaction_impl* impl) : impl_(impl) {
  // On throwing, impl_ is destroyed with the half-built object and rolls back.
  if (tls_current != nullptr) throw already_in_transaction();
  tls_current = this;
}

transaction::~transaction() {
  end_current();
  // impl_'s destructor rolls back an open transaction.
}

void transaction::commit() {
  if (finalized_) throw transaction_already_finalized();
  finalized_ = true;
  end_current();
  impl_->commit();
}

void transaction::rollback() {
  if (finalized_) throw transaction_already_finalized();
  finalized_ = true;
  end_current();
  impl_->rollback();
}

database& transaction::db() { return impl_->db(); }

bool transaction::has_current() { return tls_current != nullptr; }

transaction& transaction::current() {
  if (tls_current == nullptr) throw not_in_transaction();
  return *tls_current;
}

void transaction::end_current() {
  if (tls_current == this) tls_current = nullptr;
}

}  // namespace store
