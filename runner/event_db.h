#pragma once

#include <string>

namespace qelhost {

// The event database's file name in the runner's data_dir: the device opens
// it by this relative name.
constexpr char kEventDatabase[] = "QelDevice.db";

// Makes sure the event database `file` exists with the tables of every
// schema the loaded plug-ins registered. A missing file is created in
// `journal_mode` ("wal" or "delete"), waiting out another connection's
// short lock on it (store::database::kBusyTimeoutMs); when that fails, the
// file is removed only if this call made it. A file that exists keeps the
// journal mode its owner chose. Tables are created in one transaction through the
// schema catalog. An existing table is never dropped or changed. Returns a
// line for the log saying what was done; throws std::runtime_error naming
// the file on failure.
//
// The indexes of the operator's queries (kEventIndexStatements in
// device_types/door/event_table.h) are made on a table the runner creates,
// and on an existing one only with `index_existing`: the file may belong to
// another program.
std::string EnsureEventDatabase(const std::string& file, const std::string& journal_mode = "wal",
                                bool index_existing = false);

}  // namespace qelhost
