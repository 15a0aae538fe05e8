#include "store/database.h"

#include <SQLiteCpp/Database.h>

#include "store/exceptions.h"
#include "store/transaction.h"

namespace store {

database::database(const std::string& name, int flags, bool foreign_keys, const std::string& vfs)
    : name_(name), flags_(flags), foreign_keys_(foreign_keys), vfs_(vfs) {}

database::~database() = default;

transaction_impl* database::begin() { throw not_in_transaction(); }

void database::execute(const std::string&) { throw not_in_transaction(); }

SQLite::Database& database::connection() { throw not_in_transaction(); }

SQLite::Database& database::open_locked() { throw not_in_transaction(); }

}  // namespace store
