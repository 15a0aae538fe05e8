#pragma once

#include <SQLiteCpp/Exception.h>

#include "store/exceptions.h"

namespace store {

// SQLite's errors reach callers as store::database_exception only.
inline database_exception from_sqlite(const SQLite::Exception& e) {
  return database_exception(e.getErrorCode(), e.getExtendedErrorCode(), e.what());
}

}  // namespace store
