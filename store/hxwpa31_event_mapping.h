#pragma once

#include <cstdint>

#include "store/database.h"
#include "store/object_traits.h"

class hxwpa31_event;

namespace store {

template <>
struct object_traits<hxwpa31_event> {
  using id_type = std::uint32_t;

  // Binds all seven columns with "id" as NULL and returns the id SQLite
  // assigned, which it also writes into `object.id`.
  static id_type persist(database& db, hxwpa31_event& object);
};

}  // namespace store
