#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "remote/remote_protocol.h"

namespace SQLite {
class Database;
}

namespace remote {

inline constexpr char kRequestTable[] = "qelhost_remote_request";

// The request ids each client has used, in the event database on a
// connection of its own, so that neither a second copy of a request nor
// the same one after a restart is carried out. One thread at a time.
class ReplayGuard {
 public:
  // Opens the database file `path`, which must exist. Throws
  // std::runtime_error naming it.
  explicit ReplayGuard(const std::string& path);
  ~ReplayGuard();
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // Makes the table, or brings an older version's up to date.
  void MakeTables();

  // Records (client, id) in one transaction, before the request is carried
  // out, and forgets ids received more than twice `window_s` ago (by then
  // their issued_at is out of the window anyway). None when recorded;
  // "replayed" when the id is there already; "unavailable" naming the fault
  // when the database cannot say: a request is never let through unchecked.
  std::optional<Refusal> Remember(const std::string& client, const std::string& id, std::int64_t issued_at,
                                  std::int64_t received_at, int window_s);

 private:
  std::unique_ptr<SQLite::Database> db_;
  std::int64_t last_forget_ = 0;
};

}  // namespace remote
