#include "store/transaction.h"

#include "store/database.h"
#include "store/exceptions.h"

namespace store {

struct transaction_impl::state {};

transaction_impl::transaction_impl(database& db) : db_(db) {}
transaction_impl::~transaction_impl() = default;
void transaction_impl::commit() {}
void transaction_impl::rollback() {}

transaction::transaction(transaction_impl* impl) : impl_(impl) {}
transaction::~transaction() = default;
void transaction::commit() {}
void transaction::rollback() {}
database& transaction::db() { return impl_->db(); }
bool transaction::has_current() { return false; }
transaction& transaction::current() { throw not_in_transaction(); }

}  // namespace store
