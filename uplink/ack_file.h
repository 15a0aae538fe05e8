#pragma once

#include <cstdint>
#include <string>

namespace uplink {

// The last event id the broker acknowledged, in a small text file of its
// own in the data folder ("17\n"): the event table is never touched.
// A missing file reads as 0 (nothing sent yet); a file that is not a
// number throws std::runtime_error naming it, since guessing could skip
// events or resend the whole table.
std::int64_t ReadAckedId(const std::string& path);
// Written so that a crash leaves the old or the new value, never a torn
// one: a temporary file beside it, fsync, rename, fsync of the folder.
// Throws std::runtime_error naming the file.
void WriteAckedId(const std::string& path, std::int64_t id);

}  // namespace uplink
