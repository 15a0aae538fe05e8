#include "remote/remote_commands.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/local_clock.h"
#include "remote/canonical_json.h"
#include "remote/client_keys.h"
#include "remote/rate_limit.h"
#include "remote/remote_audit.h"
#include "remote/replay_guard.h"

namespace remote {
namespace {

// Messages waiting for the service thread; beyond it they are dropped, so
// a flood costs memory only up to here.
constexpr std::size_t kQueueLimit = 256;
// Requests carried out at once: a long cards.put never holds up a
// door.open, and a flood of accepted requests cannot tie up every port.
constexpr std::size_t kWorkers = 4;
// Dropped messages are logged at most this often, with their count.
constexpr std::chrono::seconds kDropLogEvery(60);

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(LocalClock::NowUnix().time_since_epoch()).count();
}

// What a configuration gives the checks: taken whole for each message, so a
// reload never changes the rules halfway through one.
struct Settings {
  RemoteConfig config;
  std::map<std::string, PublicKey> keys;
};

std::shared_ptr<const Settings> ReadSettings(const RemoteConfig& config) {
  auto settings = std::make_shared<Settings>();
  settings->config = config;
  settings->keys = ReadClientKeys(config);
  return settings;
}

// A message waiting for the service thread. One over the size limit is kept
// as its size only: 256 of the largest a broker passes would be gigabytes.
struct Waiting {
  std::string payload;
  std::size_t size = 0;
};

// An accepted request on its way to a worker.
struct Job {
  OperationArgs args;
  std::string user;
  std::vector<unsigned int> doors;
  std::chrono::steady_clock::time_point deadline;
  RequestFacts facts;
};

void AddNamed(const OperationArgs& args, RequestFacts& facts) {
  const DoorSelection named = NamedDoors(args);
  facts.all_doors = named.all;
  facts.doors = named.doors;
  for (const CardPut& card : args.put) facts.cards.push_back(card.card_id);
  for (const CardDelete& card : args.deleted) facts.cards.push_back(card.card_id);
}

}  // namespace

struct RemoteCommands::State {
  State(RemoteConfig config, RemoteSite site_in, std::string database_in, Operations& operations_in, Publish publish_in,
        ClockDoubt clock_doubt_in, RemoteLog log_in)
      : site(std::move(site_in)),
        database(std::move(database_in)),
        operations(operations_in),
        publish(std::move(publish_in)),
        clock_doubt(std::move(clock_doubt_in)),
        log(log_in ? std::move(log_in) : [](const std::string&) {}),
        unit_key(PrivateKey::FromFile(config.unit_key)),
        settings(ReadSettings(config)) {}

  // Fixed at construction.
  const RemoteSite site;
  const std::string database;
  Operations& operations;
  const Publish publish;
  const ClockDoubt clock_doubt;
  const RemoteLog log;
  const PrivateKey unit_key;

  mutable std::mutex settings_mutex;
  std::shared_ptr<const Settings> settings;

  // The service thread's own.
  std::unique_ptr<ReplayGuard> replay;
  std::unique_ptr<RemoteAudit> audit;
  RateLimits rates;
  std::shared_ptr<const Settings> rated;  // the settings `rates` were configured for

  std::mutex mutex;  // everything below
  std::condition_variable wake;
  std::deque<Waiting> queue;
  std::deque<Job> jobs;
  std::size_t busy = 0;  // jobs queued or being carried out
  bool started = false;
  bool stopped = false;
  bool served = false;  // the service thread has ended: no job comes any more
  RemoteFigures figures;
  std::uint64_t dropped_unlogged = 0;
  std::chrono::steady_clock::time_point drop_logged{};
  std::atomic<bool> stopping{false};

  std::thread service;
  std::vector<std::thread> workers;

  std::shared_ptr<const Settings> Current() const {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return settings;
  }

  void Drop(std::unique_lock<std::mutex>& lock) {
    ++figures.dropped;
    ++dropped_unlogged;
    const auto now = std::chrono::steady_clock::now();
    if (drop_logged != std::chrono::steady_clock::time_point{} && now - drop_logged < kDropLogEvery) return;
    const std::uint64_t count = dropped_unlogged;
    dropped_unlogged = 0;
    drop_logged = now;
    lock.unlock();
    log("commands: " + std::to_string(count) +
        " message(s) dropped unanswered: more than the unit takes from senders it cannot tell apart");
    lock.lock();
  }

  void SendReply(const RequestFacts& facts, Reply reply) {
    reply.site = site.site;
    reply.client = facts.client;
    reply.id = facts.id;
    reply.replied_at = UnixNow();
    std::string payload;
    try {
      payload = SignReply(reply, unit_key);
    } catch (const CanonicalFormError& e) {
      // The client is told rather than left to wait out its timeout; what
      // was done is in the audit trail.
      log("commands: the result of request " + facts.id + " cannot be signed: " + e.what());
      reply.text = "carried out (" + reply.outcome + "), but its result cannot be signed: " + e.what();
      reply.ok = false;
      reply.outcome = "failed";
      reply.reason.clear();
      reply.result = Json::Value(Json::objectValue);
      payload = SignReply(reply, unit_key);
    }
    if (!publish(ReplyTopic(site.topic_prefix, site.site, facts.client), payload)) {
      log("commands: the reply to request " + facts.id + " could not be handed to the uplink");
    }
  }

  void Refuse(RequestFacts facts, const Refusal& refusal) {
    facts.outcome = "refused: " + refusal.reason;
    facts.text = refusal.text;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++figures.refused;
      figures.last_refusal =
          (facts.client.empty() ? std::string("-") : facts.client) + ": " + refusal.reason + ": " + refusal.text;
    }
    audit->Record(facts);
    Reply reply;
    reply.outcome = "refused";
    reply.reason = refusal.reason;
    reply.text = refusal.text;
    SendReply(facts, std::move(reply));
  }

  // A refusal that cannot be tied to a configured client (or a client over
  // its rate): answered while the shared rate allows, else dropped.
  void RefuseUntrusted(RequestFacts facts, const Refusal& refusal) {
    if (!rates.TakeUnknown()) {
      std::unique_lock<std::mutex> lock(mutex);
      Drop(lock);
      return;
    }
    Refuse(std::move(facts), refusal);
  }

  void Handle(const Waiting& message);
  bool Dispatch(Job job, Refusal& refusal);
  void Serve();
  void Work();
  void Finish(Job& job, OperationResult result);
};

void RemoteCommands::State::Handle(const Waiting& message) {
  const std::shared_ptr<const Settings> current = Current();
  const RemoteConfig& config = current->config;
  if (rated != current) {
    std::map<std::string, int> per_minute;
    for (const auto& [name, grant] : config.clients) per_minute[name] = grant.rate_per_minute;
    rates.Configure(per_minute);
    rated = current;
  }

  if (message.size > config.max_request_bytes) {
    return RefuseUntrusted({}, {"too_large", "the request is " + std::to_string(message.size) + " bytes; the most is " +
                                                 std::to_string(config.max_request_bytes)});
  }
  const ParsedRequest parsed = ParseRequest(message.payload, config.max_request_bytes);
  RequestFacts facts;
  facts.client = ValidClientName(parsed.client) ? parsed.client : std::string();
  facts.id = ValidRequestId(parsed.id) ? parsed.id : std::string();
  if (!parsed.request) return RefuseUntrusted(facts, parsed.refusal);
  const Request& request = *parsed.request;
  facts.op = request.op;

  const auto key = current->keys.find(request.client);
  if (key == current->keys.end()) {
    return RefuseUntrusted(facts, {"unknown_client", "no key is configured for client \"" + request.client + "\""});
  }
  if (!key->second.Verify(RequestSignedBytes(request), request.signature)) {
    return RefuseUntrusted(facts, {"bad_signature", "the signature does not verify with client " + request.client +
                                                        "'s key " + key->second.Fingerprint()});
  }
  // From here on the request is the client's own.
  if (request.site != site.site) {
    return Refuse(
        facts, {"wrong_site", "the request is for site \"" + request.site + "\", this unit is \"" + site.site + "\""});
  }
  if (const std::optional<std::string> doubt = clock_doubt ? clock_doubt() : std::nullopt) {
    return Refuse(facts, {"clock_untrusted", *doubt});
  }
  const std::int64_t now = UnixNow();
  const std::int64_t early = now - request.issued_at;
  if (early > config.window_s || -early > config.window_s) {
    return Refuse(facts, {"stale", "issued " + std::to_string(early > 0 ? early : -early) + " s " +
                                       (early > 0 ? "before" : "after") + " the unit's clock; the window is " +
                                       std::to_string(config.window_s) + " s"});
  }
  if (const std::optional<Refusal> seen =
          replay->Remember(request.client, request.id, request.issued_at, now, config.window_s)) {
    return Refuse(facts, *seen);
  }
  const ClientGrant& grant = config.clients.at(request.client);
  if (grant.operations.count(request.op) == 0) {
    return Refuse(facts, {"not_allowed", "operation " + request.op + " is not granted to " + request.client});
  }
  if (!rates.TakeClient(request.client)) {
    return RefuseUntrusted(facts, {"rate_limited", "over the rate of " + std::to_string(grant.rate_per_minute) +
                                                       " requests a minute granted to " + request.client});
  }
  auto read = ReadOperationArgs(request.op, request.args, config.max_wait_s);
  if (const Refusal* refusal = std::get_if<Refusal>(&read)) return Refuse(facts, *refusal);
  Job job;
  job.args = std::move(std::get<OperationArgs>(read));
  AddNamed(job.args, facts);

  const std::vector<unsigned int> doors = operations.Doors();
  for (const unsigned int door : facts.doors) {
    if (std::find(doors.begin(), doors.end(), door) == doors.end()) {
      return Refuse(facts, {"bad_field", "args: door " + std::to_string(door) + " does not exist on this unit"});
    }
  }
  for (const unsigned int door : facts.doors) {
    if (!grant.all_doors && grant.doors.count(door) == 0) {
      return Refuse(facts, {"not_allowed", "door " + std::to_string(door) + " is not granted to " + request.client});
    }
  }
  for (const unsigned int door : doors) {
    if (grant.all_doors || grant.doors.count(door) != 0) job.doors.push_back(door);
  }
  job.user = "remote " + request.client;
  job.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(job.args.wait_s);
  job.facts = facts;
  Refusal refusal;
  if (!Dispatch(std::move(job), refusal)) Refuse(facts, refusal);
}

bool RemoteCommands::State::Dispatch(Job job, Refusal& refusal) {
  std::lock_guard<std::mutex> lock(mutex);
  if (stopping) {
    refusal = {"unavailable", "the unit is stopping"};
    return false;
  }
  if (busy >= kWorkers) {
    refusal = {"unavailable", std::to_string(kWorkers) + " requests are being carried out already; try again later"};
    return false;
  }
  ++busy;
  ++figures.accepted;
  jobs.push_back(std::move(job));
  wake.notify_all();
  return true;
}

void RemoteCommands::State::Serve() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return !queue.empty() || stopping; });
    if (queue.empty()) return;
    const Waiting message = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    try {
      Handle(message);
    } catch (const std::exception& e) {
      log(std::string("commands: a request could not be handled: ") + e.what());
    }
    lock.lock();
  }
}

void RemoteCommands::State::Work() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return !jobs.empty() || served; });
    if (jobs.empty()) return;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    OperationResult result;
    if (stopping) {
      result.outcome = "failed";
    } else {
      try {
        result = operations.Run(job.args, job.user, job.doors, job.deadline, stopping);
      } catch (const std::exception& e) {
        result = OperationResult{"failed", e.what(), Json::Value(Json::objectValue)};
      }
    }
    Finish(job, std::move(result));
    lock.lock();
    --busy;
  }
}

void RemoteCommands::State::Finish(Job& job, OperationResult result) {
  if (stopping && result.outcome != "done") {
    result.outcome = "failed";
    if (result.text.empty()) result.text = "the unit stopped before the request was carried out";
  }
  if (result.outcome != "done" && result.outcome != "partial") result.outcome = "failed";
  job.facts.outcome = result.outcome;
  job.facts.text = result.text;
  audit->Record(job.facts);
  Reply reply;
  reply.ok = result.outcome != "failed";
  reply.outcome = result.outcome;
  reply.text = result.outcome == "failed" ? result.text : std::string();
  reply.result = std::move(result.result);
  SendReply(job.facts, std::move(reply));
}

RemoteCommands::RemoteCommands(RemoteConfig config, RemoteSite site, std::string database, Operations& operations,
                               Publish publish, ClockDoubt clock_doubt, RemoteLog log)
    : state_(std::make_unique<State>(std::move(config), std::move(site), std::move(database), operations,
                                     std::move(publish), std::move(clock_doubt), std::move(log))) {}

RemoteCommands::~RemoteCommands() { Stop(); }

void RemoteCommands::Start() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.started || s.stopped) return;
  s.replay = std::make_unique<ReplayGuard>(s.database);
  s.replay->MakeTables();
  s.audit = std::make_unique<RemoteAudit>(s.database, s.site, s.unit_key, s.publish, s.log);
  s.audit->MakeTables();
  s.service = std::thread([&s] { s.Serve(); });
  for (std::size_t i = 0; i < kWorkers; ++i) s.workers.emplace_back([&s] { s.Work(); });
  s.started = true;
}

void RemoteCommands::Stop() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
    s.wake.notify_all();
  }
  // What waits in the queue is still answered (accepted requests as
  // "unavailable"), then the workers end what they carry out.
  if (s.service.joinable()) s.service.join();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.served = true;
    s.wake.notify_all();
  }
  for (std::thread& worker : s.workers) worker.join();
  s.workers.clear();
}

void RemoteCommands::Received(const std::string& payload) {
  State& s = *state_;
  const std::size_t most = s.Current()->config.max_request_bytes;
  std::unique_lock<std::mutex> lock(s.mutex);
  ++s.figures.received;
  if (s.stopped || s.queue.size() >= kQueueLimit) return s.Drop(lock);
  s.queue.push_back({payload.size() > most ? std::string() : payload, payload.size()});
  s.wake.notify_all();
}

void RemoteCommands::Reconfigure(const RemoteConfig& config) {
  std::shared_ptr<const Settings> settings = ReadSettings(config);
  std::lock_guard<std::mutex> lock(state_->settings_mutex);
  state_->settings = std::move(settings);
}

RemoteFigures RemoteCommands::Figures() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->figures;
}

PublicKey RemoteCommands::UnitKey() const { return state_->unit_key.Public(); }

}  // namespace remote
