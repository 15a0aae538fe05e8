/*
 * Builds the texts of the store's exceptions: fixed literals where the type says everything, and
 * strings composed in the constructor where a code or name varies.
 */
#include "store/exceptions.h"

namespace store {

database_exception::database_exception(int error, int extended_error, const std::string& message)
    : error_(error), extended_error_(extended_error), message_(message) {
  // Codes 5 and 261 with "database is locked" give "5 (261): database is locked"; message_ keeps
  // the text without the codes.
  what_ = std::to_string(error) + " (" + std::to_string(extended_error) + "): " + message;
}

// A literal needs no allocation, so these overrides cannot fail, as noexcept demands.
const char* object_already_persistent::what() const noexcept { return "object already persistent"; }
const char* object_not_persistent::what() const noexcept { return "object not persistent"; }
const char* special_value::what() const noexcept { return "unrepresentable date/time special value"; }
const char* not_in_transaction::what() const noexcept { return "operation can only be performed in transaction"; }
const char* already_in_transaction::what() const noexcept { return "transaction already in progress in this thread"; }
const char* transaction_already_finalized::what() const noexcept {
  return "transaction already committed or rolled back";
}

unknown_schema::unknown_schema(const std::string& name)
    : name_(name), what_("unknown database schema '" + name + "'") {}

}  // namespace store
