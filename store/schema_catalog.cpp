#include "store/schema_catalog.h"

namespace store {

void schema_catalog::create_schema(database&, const std::string&) {}
void schema_catalog::drop_schema(database&, const std::string&) {}
bool schema_catalog::exists(database_id, const std::string&) { return false; }

schema_catalog_entry::schema_catalog_entry(database_id id, const char* name, schema_function function)
    : id_(id), name_(name), function_(function) {}
schema_catalog_entry::~schema_catalog_entry() = default;

}  // namespace store
