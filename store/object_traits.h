#pragma once

namespace store {

class database;

// Specialised once per persistent class by its mapping. A specialisation
// provides `id_type`, and static `persist(database&, T&)` returning the new id;
// it may provide find/update/erase as the mapping sees fit.
template <typename T>
struct object_traits;

}  // namespace store
