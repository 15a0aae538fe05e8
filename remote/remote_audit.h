#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cards/audit_log.h"
#include "remote/ed25519_key.h"
#include "remote/remote_commands.h"

namespace remote {

// What is known of one request when its outcome is settled: as much as
// could be read of it (a refusal may come before the client, the
// operation or the arguments are).
struct RequestFacts {
  std::string client;  // "" when none could be read
  std::string id;
  std::string op;  // "" when none could be read
  bool all_doors = false;
  std::vector<unsigned int> doors;  // named, ascending
  std::vector<std::int64_t> cards;
  std::string outcome;  // "done", "partial", "failed" or "refused: <reason>"
  std::string text;     // why it was refused or failed
};

// The audit trail's entry of a request.
qelhost::AuditEntry RequestAuditEntry(const RequestFacts& facts);

// Records each request's entry in the audit trail (a connection of its
// own to the event database) and publishes it, signed by the unit, on the
// audit topic. Any thread.
class RemoteAudit {
 public:
  RemoteAudit(const std::string& database, RemoteSite site, PrivateKey unit_key, Publish publish, RemoteLog log);

  void MakeTables();
  // A fault of the trail or of the publishing is logged, never thrown: the
  // request's reply still goes out.
  void Record(const RequestFacts& facts);

 private:
  std::mutex mutex_;  // the connection
  qelhost::AuditLog log_;
  RemoteSite site_;
  PrivateKey unit_key_;
  Publish publish_;
  RemoteLog remote_log_;
};

}  // namespace remote
