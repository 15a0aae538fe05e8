#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include "cli/events_command.h"

namespace qelhost {

struct AuditOptions : TableReadOptions {
  std::optional<unsigned int> door;  // data id
  std::optional<std::int64_t> card;  // card id
};

// `qelhost audit`: the audit trail, oldest first, read from the event
// database without changing it, as `events` reads the event table. Exit
// codes as RunEvents's.
int RunAudit(const AuditOptions& options, std::ostream& out, std::ostream& err);

}  // namespace qelhost
