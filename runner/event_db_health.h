#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qelhost {

// Below this much free space on its file system the event database is
// reported as short of room: a save needs its page and journal room.
constexpr std::uint64_t kEventDatabaseLowSpaceBytes = 1024 * 1024;

// Whether the existing event database `file` can be written now: its file
// system (read-only mount, free space), the file and its folder (mode,
// immutable flag), and a write transaction that is rolled back. Returns the
// cause when it cannot, for a warning; nothing when it can. Changes nothing
// in the file.
std::optional<std::string> EventDatabaseWriteProblem(const std::string& file);

}  // namespace qelhost
