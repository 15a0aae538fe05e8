#include "remote/remote_audit.h"

#include "host/local_clock.h"
#include "remote/remote_protocol.h"
#include "store/time_text.h"

namespace remote {
namespace {

// A request may name up to kMaxCardsPerRequest cards: the entry lists the
// first few and counts the rest.
constexpr std::size_t kCardsListed = 10;

template <typename T>
std::string Numbers(const std::vector<T>& values, std::size_t most) {
  std::string text;
  for (std::size_t i = 0; i < values.size() && i < most; ++i) text += (i == 0 ? "" : ",") + std::to_string(values[i]);
  if (values.size() > most) text += " and " + std::to_string(values.size() - most) + " more";
  return text;
}

}  // namespace

qelhost::AuditEntry RequestAuditEntry(const RequestFacts& facts) {
  qelhost::AuditEntry entry;
  entry.user = "remote " + (facts.client.empty() ? std::string("-") : facts.client);
  entry.action = facts.op.empty() ? std::string("remote request") : "remote " + facts.op;
  entry.data_id = facts.doors.empty() ? 0 : facts.doors.front();
  entry.card_id = facts.cards.size() == 1 ? facts.cards.front() : 0;
  entry.details = "request " + (facts.id.empty() ? std::string("-") : facts.id);
  if (facts.all_doors) {
    entry.details += "; doors all";
  } else if (!facts.doors.empty()) {
    entry.details += "; doors " + Numbers(facts.doors, facts.doors.size());
  }
  if (!facts.cards.empty()) entry.details += "; cards " + Numbers(facts.cards, kCardsListed);
  if (!facts.text.empty()) entry.details += "; " + facts.text;
  entry.outcome = facts.outcome;
  return entry;
}

RemoteAudit::RemoteAudit(const std::string& database, RemoteSite site, PrivateKey unit_key, Publish publish,
                         RemoteLog log)
    : log_(database, /*writable=*/true),
      site_(std::move(site)),
      unit_key_(std::move(unit_key)),
      publish_(std::move(publish)),
      remote_log_(std::move(log)) {}

void RemoteAudit::MakeTables() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.MakeTables();
}

void RemoteAudit::Record(const RequestFacts& facts) {
  qelhost::AuditEntry entry = RequestAuditEntry(facts);
  entry.time = store::time_to_text(LocalClock::NowSecond()).value_or(std::string());
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.Record(entry);
  } catch (const std::exception& e) {
    remote_log_("commands: the audit entry of request " + facts.id + " cannot be recorded: " + e.what());
  }
  Json::Value message(Json::objectValue);
  message["time"] = entry.time;
  message["user"] = entry.user;
  message["action"] = entry.action;
  message["data_id"] = Json::UInt(entry.data_id);
  message["card_id"] = Json::Int64(entry.card_id);
  message["details"] = entry.details;
  message["outcome"] = entry.outcome;
  message["site"] = site_.site;
  try {
    if (!publish_(AuditTopic(site_.topic_prefix, site_.site), SignAudit(message, unit_key_))) {
      remote_log_("commands: the audit message of request " + facts.id + " could not be handed to the uplink");
    }
  } catch (const std::exception& e) {
    remote_log_("commands: the audit message of request " + facts.id + " cannot be signed: " + e.what());
  }
}

}  // namespace remote
