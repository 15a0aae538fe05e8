/*
 * Keeps a process-wide map from database id and schema name to schema functions, filled and
 * emptied by schema_catalog_entry objects as they are built and destroyed. Creating or dropping a
 * schema copies the list under the registry's mutex, then runs it in numbered passes with the lock
 * released, so a schema function may itself use the catalog without deadlock.
 */
#include "store/schema_catalog.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "store/exceptions.h"

namespace store {

namespace {

using key = std::pair<database_id, std::string>;

struct registry {
  std::mutex mutex;
  std::map<key, std::vector<schema_function>> functions;
};

// Never destroyed: a library's entry may unregister during process exit,
// after this library's own statics would have gone.
registry& the_registry() {
  static registry* r = new registry;
  return *r;
}

std::vector<schema_function> functions_of(database_id id, const std::string& name) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.functions.find(key(id, name));
  if (it == r.functions.end()) throw unknown_schema(name);
  return it->second;
}

// Calls every function with pass 1, 2, ... while any of them asks for more.
void run_passes(database& db, const std::vector<schema_function>& functions, bool drop) {
  for (unsigned short pass = 1;; ++pass) {
    bool more = false;
    // The call stands left of ||, so a function still runs after an earlier one asked for more. If
    // A needs two passes and B one, both are called with 1 and with 2.
    for (schema_function f : functions) more = f(db, pass, drop) || more;
    if (!more) break;
  }
}

}  // namespace

void schema_catalog::create_schema(database& db, const std::string& name) {
  run_passes(db, functions_of(db.id(), name), false);
}

void schema_catalog::drop_schema(database& db, const std::string& name) {
  run_passes(db, functions_of(db.id(), name), true);
}

bool schema_catalog::exists(database_id id, const std::string& name) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.functions.count(key(id, name)) != 0;
}

schema_catalog_entry::schema_catalog_entry(database_id id, const char* name, schema_function function)
    : id_(id), name_(name), function_(function) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.functions[key(id_, name_)].push_back(function_);
}

schema_catalog_entry::~schema_catalog_entry() {
  registry& r = the_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.functions.find(key(id_, name_));
  if (it == r.functions.end()) return;
  std::vector<schema_function>& list = it->second;
  auto f = std::find(list.begin(), list.end(), function_);
  // Erases one match only: a function registered twice stays until its second entry goes.
  if (f != list.end()) list.erase(f);
  // No empty list may stay, as exists() counts keys and functions_of() would return it instead of
  // throwing.
  if (list.empty()) r.functions.erase(it);
}

}  // namespace store
