#pragma once

#include <memory>

namespace store {

class database;

// A begun SQLite transaction; made by database::begin().
class transaction_impl {
 public:
  ~transaction_impl();
  database& db() { return db_; }
  void commit();
  void rollback();

 private:
  friend class database;
  explicit transaction_impl(database& db);
  struct state;
  database& db_;
  std::unique_ptr<state> state_;
};

// Owns a transaction_impl and makes it current on the calling thread for its
// lifetime. Destroyed without commit(), it rolls back.
class transaction {
 public:
  explicit transaction(transaction_impl* impl);
  ~transaction();
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  void commit();
  void rollback();
  database& db();

  static bool has_current();
  static transaction& current();  // throws store::not_in_transaction

 private:
  std::unique_ptr<transaction_impl> impl_;
  bool finalized_ = false;
};

}  // namespace store
