/*
 * Judges a raw message from the reply topic, and turns a verified reply into printed text and an
 * exit code. CheckReply verifies first and compares id, client and site afterwards, so those are
 * read only from a reply that passed. PrintReply checks nothing itself and relies on having been
 * given such a reply. The exit code comes from the reply's `ok` and `outcome` alone, whichever
 * form was printed.
 */
#include "cli/remote_reply.h"

#include <json/value.h>

#include "cli/remote_command.h"
#include "cli/status_table.h"
#include "host/compact_json.h"

namespace qelhost {
namespace {

// A member as a person reads it: text without quotes, the rest as JSON.
std::string Plain(const Json::Value& value) { return value.isString() ? value.asString() : CompactJson(value); }

// "door 17: acknowledged, waited_ms 130, reply 0a1b": the door's state or
// outcome first, then its other figures in the unit's order.
void PrintDoor(const Json::Value& door, std::ostream& out) {
  out << "door " << Plain(door["data_id"]) << ":";
  const char* separator = " ";
  for (const char* first : {"outcome", "state"}) {
    // Only text is printed here. A value of another type is left out altogether, as the loop below
    // skips both names.
    if (door[first].isString()) {
      out << separator << door[first].asString();
      separator = ", ";
    }
  }
  for (const std::string& name : door.getMemberNames()) {
    if (name == "data_id" || name == "outcome" || name == "state") continue;
    out << separator << name << " " << Plain(door[name]);
    separator = ", ";
  }
  out << "\n";
}

// "card 1: door 17 acknowledged, door 18 pending".
void PrintCard(const Json::Value& card, std::ostream& out) {
  out << "card " << Plain(card["card_id"]) << ":";
  const char* separator = " ";
  for (const Json::Value& door : card["doors"]) {
    out << separator << "door " << Plain(door["data_id"]) << " " << Plain(door["state"]);
    separator = ", ";
  }
  out << "\n";
}

// One function serves the different operations: a member the result lacks reads as null, and
// looping over null does nothing, so just the parts that are there get printed.
void PrintResult(const Json::Value& result, std::ostream& out) {
  if (!result.isObject()) return;
  if (result["devices"].isArray()) {  // status: the runner's own, narrowed to the granted doors
    out << StatusTable(result["devices"]);
    const std::string clock = UnitClockLine(result["unit_clock"]);
    if (!clock.empty()) out << clock << "\n";
    return;
  }
  // The isObject tests here and below are needed because JsonCpp fails on a lookup by name in a
  // number or a string.
  for (const Json::Value& door : result["doors"]) {
    if (door.isObject()) PrintDoor(door, out);
  }
  for (const Json::Value& card : result["cards"]) {
    if (card.isObject()) PrintCard(card, out);
  }
  if (result.isMember("changed")) out << "changed: " << Plain(result["changed"]) << "\n";
  for (const Json::Value& error : result["errors"]) {
    if (!error.isObject()) {
      out << "error: " << Plain(error) << "\n";
      continue;
    }
    out << "error:";
    if (error.isMember("line")) out << " line " << Plain(error["line"]) << ":";
    if (error["field"].isString() && !error["field"].asString().empty()) out << " " << error["field"].asString() << ":";
    out << " " << Plain(error["message"]) << "\n";
  }
}

}  // namespace

ReplyCheck CheckReply(const std::string& payload, const remote::PublicKey& unit_key, const std::string& site,
                      const std::string& client, const std::string& id) {
  ReplyCheck check;
  std::string error;
  std::optional<remote::Reply> reply = remote::VerifyReply(payload, unit_key, &error);
  if (!reply) {
    check.verdict = ReplyCheck::kForged;
    check.error = error.empty() ? "it does not verify with the unit's key" : error;
    return check;
  }
  // The verdict is still the default kOther here, so a mismatch in any of the three returns it
  // with no error text.
  if (reply->id != id || reply->client != client || reply->site != site) return check;
  check.verdict = ReplyCheck::kOurs;
  check.reply = std::move(reply);
  return check;
}

int PrintReply(const remote::Reply& reply, bool json, std::ostream& out) {
  if (json) {
    out << CompactJson(remote::ReplyJson(reply)) << "\n";
  } else {
    out << reply.outcome;
    if (!reply.reason.empty()) out << ": " << reply.reason;
    if (!reply.text.empty()) out << ": " << reply.text;
    out << "\n";
    PrintResult(reply.result, out);
  }
  out.flush();
  // Both `ok` and a known outcome are needed: "done" without `ok`, or an outcome not named here,
  // counts as refused.
  if (reply.ok && reply.outcome == "done") return kRemoteDone;
  if (reply.ok && reply.outcome == "partial") return kRemotePartial;
  return kRemoteRefused;
}

}  // namespace qelhost
