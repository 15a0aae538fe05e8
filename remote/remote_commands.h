#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include "remote/ed25519_key.h"
#include "remote/operation_args.h"
#include "remote/remote_config.h"
#include "remote/remote_protocol.h"

namespace remote {

// How an accepted request went, for its reply and its audit entry.
struct OperationResult {
  std::string outcome = "done";  // "done", "partial" or "failed" (Reply::outcome)
  std::string text;              // for "failed"
  Json::Value result{Json::objectValue};
};

// What the unit does for an accepted request; the runner gives it (over the
// card ledger, its doors' ports and its status). Called on a thread of the
// service's own, one per request at a time, never on the uplink's threads.
class Operations {
 public:
  virtual ~Operations() = default;
  // The data ids of the doors that exist (what "all" means, what a named
  // door is checked against).
  virtual std::vector<unsigned int> Doors() const = 0;
  // Carries out `args` as `user` ("remote central-1", the audit trail's
  // who), granted `doors` (all a request may touch: "all" is narrowed to
  // them, a status shows only them). Waits at most until `deadline` for
  // the controllers, and returns early once `stopping` is set. Throws
  // std::runtime_error when it cannot be carried out at all (a "failed"
  // reply with the text).
  virtual OperationResult Run(const OperationArgs& args, const std::string& user,
                              const std::vector<unsigned int>& doors, std::chrono::steady_clock::time_point deadline,
                              const std::atomic<bool>& stopping) = 0;
};

struct RemoteFigures {
  std::uint64_t received = 0;
  std::uint64_t accepted = 0;
  std::uint64_t refused = 0;  // with a signed reply and an audit entry
  std::uint64_t dropped = 0;  // not even answered: a flood from senders that cannot be told apart
  std::string last_refusal;   // "<client>: <reason>: <text>"; empty: none yet
};

struct RemoteSite {
  std::string topic_prefix;
  std::string site;
};

// Publishes one QoS 1 message, not retained; false when it could not be
// handed on. Any thread. (The runner gives the uplink's.)
using Publish = std::function<bool(const std::string& topic, const std::string& payload)>;
// None while the unit's clock is trusted, else why not.
using ClockDoubt = std::function<std::optional<std::string>()>;
using RemoteLog = std::function<void(const std::string& line)>;

// The unit's side of network commands: takes each request payload as the
// uplink hands it over, checks it (size and form, client, signature, the
// clock, the window, replay, grant, rate, arguments, in that order, so
// that nothing costly is done for what an earlier check refuses), records
// the request id before anything is done, carries out what is accepted
// through Operations, and answers each with a signed reply; every request,
// accepted or refused, gets one audit entry "remote request" in the audit
// trail (user "remote <client>", or "remote -" when no client could be
// read), which is also published, signed, on the audit topic.
//
// Request ids are kept in the event database (table qelhost_remote_request,
// versioned in qelhost_schema) for twice the window, so that a restart opens
// no hole for a replay.
class RemoteCommands {
 public:
  // `database`: the event database (its audit and request tables made by
  // Start). Throws KeyError for a unit key or a client key file that cannot
  // be used, RemoteConfigError for a client without a key file.
  RemoteCommands(RemoteConfig config, RemoteSite site, std::string database, Operations& operations, Publish publish,
                 ClockDoubt clock_doubt, RemoteLog log);
  ~RemoteCommands();
  RemoteCommands(const RemoteCommands&) = delete;
  RemoteCommands& operator=(const RemoteCommands&) = delete;

  void Start();
  // Requests being carried out are told to stop (their replies still go
  // out, "failed" if cut short); waits for them. Safe twice.
  void Stop();

  // The uplink's network thread: a message on the request topic. Queues it
  // (bounded) and returns at once.
  void Received(const std::string& payload);

  // A reload: new clients, grants, keys and limits from the next request on.
  // Throws as the constructor does, keeping the old set.
  void Reconfigure(const RemoteConfig& config);

  RemoteFigures Figures() const;
  // The unit's public key, for `qelhost check` and the status.
  PublicKey UnitKey() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace remote
