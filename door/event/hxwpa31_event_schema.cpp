#include "door/event/hxwpa31_event.h"
#include "store/schema_catalog.h"

namespace store {

bool object_traits<hxwpa31_event>::schema(database& db, unsigned short pass, bool drop) {
  if (drop) {
    switch (pass) {
      case 1:
        return true;
      case 2:
        db.execute(drop_statement);
        return false;
    }
  } else if (pass == 1) {
    db.execute(create_statement);
  }
  return false;
}

namespace {

// Registered with the process-wide catalog from the plug-in's load to its
// unload, as the default SQLite schema.
const schema_catalog_entry hxwpa31_event_schema_entry(id_sqlite, "", &object_traits<hxwpa31_event>::schema);

}  // namespace

}  // namespace store
