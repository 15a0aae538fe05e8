#pragma once

#include <memory>
#include <mutex>

namespace store {

class database;

// A begun SQLite transaction; made by database::begin(). It holds its
// database's connection until it commits or rolls back, and rolls back when
// destroyed while still open. It belongs to the thread that began it: commit,
// roll back and destroy it on that thread.
class transaction_impl {
 public:
  ~transaction_impl();
  transaction_impl(const transaction_impl&) = delete;
  transaction_impl& operator=(const transaction_impl&) = delete;

  database& db() { return db_; }
  // A failed COMMIT leaves the transaction open; the destructor (or
  // rollback()) then ends it.
  void commit();
  void rollback();

 private:
  friend class database;
  explicit transaction_impl(database& db);
  bool still_open() const;
  void finish();

  database& db_;
  std::unique_lock<std::mutex> lock_;
};

// Owns a transaction_impl and makes it current on the calling thread for its
// lifetime. Destroyed without commit(), it rolls back. A thread has at most
// one current transaction: making a second throws already_in_transaction.
class transaction {
 public:
  explicit transaction(transaction_impl* impl);
  ~transaction();
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  // Throws transaction_already_finalized after a commit or rollback. The
  // transaction stops being current before the commit runs, whatever its
  // outcome.
  void commit();
  void rollback();
  database& db();

  static bool has_current();
  static transaction& current();  // throws store::not_in_transaction

 private:
  void end_current();

  std::unique_ptr<transaction_impl> impl_;
  bool finalized_ = false;
};

}  // namespace store
