/*
 * Turns requests, replies and audit entries into signed JSON payloads and back, and builds the
 * topics they travel on. A signature covers a domain line followed by the canonical JSON of the
 * object without its "sig"; signing adds that member last and checking takes it out first.
 * ParseRequest only checks form: it decodes the signature but does not verify it, which is left to
 * a caller holding the client's key and RequestSignedBytes. VerifyReply and VerifyAudit do check
 * the signature, against the unit's key. Bad input comes back as a refusal, an empty optional or
 * false.
 */
#include "remote/remote_protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "remote/canonical_json.h"
#include "remote/strict_json.h"

namespace remote {

// Each kind of message has its own prefix, so a signature made for one kind does not verify as
// another. Signer and verifier must use the same bytes; changing one makes signatures made earlier
// fail.
const char kRequestDomain[] = "qelhost request v1\n";
const char kReplyDomain[] = "qelhost reply v1\n";
const char kAuditDomain[] = "qelhost audit v1\n";

// Both the grants in the configuration and the "op" of a request are checked against this list, so
// a name added here can at once be granted and asked for.
const std::vector<std::string> kOperations = {"door.open",  "cards.put",    "cards.delete",
                                              "cards.sync", "cards.status", "status"};

namespace {

constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kMaxSiteBytes = 128;
// The list serves both ways in ReadFields: a field outside it is refused, and each one in it is
// required.
const char* const kRequestFields[] = {"v", "client", "id", "site", "issued_at", "op", "args", "sig"};

// Plain ranges, unlike isalnum, do not depend on the locale and are well defined for negative char
// values.
bool Alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// strchr also finds the terminating zero of `also`, so without the test for '\0' a zero byte
// inside the text would pass. Empty text gives true; the callers rule that out themselves.
bool AllOf(const std::string& text, const char* also) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return Alnum(c) || (c != '\0' && std::strchr(also, c)); });
}

// The stored type is asked for because JsonCpp's isInt would also take a real such as 1.0.
bool IsInteger(const Json::Value& value) { return value.type() == Json::intValue || value.type() == Json::uintValue; }

// Each integer type is compared in its own width, since asLargestInt throws on an unsigned value
// too large for it.
bool IsVersion(const Json::Value& v) {
  return (v.type() == Json::intValue && v.asLargestInt() == kProtocolVersion) ||
         (v.type() == Json::uintValue && v.asLargestUInt() == static_cast<unsigned>(kProtocolVersion));
}

// The signature in `object`'s "sig", taken out of it; none when it is not
// the base64 of 64 bytes.
std::optional<std::string> TakeSignature(Json::Value& object) {
  // A copy, because the member is removed next. A missing "sig" reads as null and fails the string
  // test below.
  const Json::Value sig = object.get("sig", Json::Value());
  object.removeMember("sig");
  if (!sig.isString()) return std::nullopt;
  std::optional<std::string> bytes = Base64Decode(sig.asString());
  if (!bytes || bytes->size() != kSignatureBytes) return std::nullopt;
  return bytes;
}

// The signed bytes are made again from the parsed object, not taken from the payload. An object
// without a canonical form counts as not verified instead of throwing.
bool VerifyCanonical(const char* domain, const Json::Value& object, const std::string& signature,
                     const PublicKey& key) {
  try {
    return key.Verify(domain + CanonicalJson(object), signature);
  } catch (const CanonicalFormError&) {
    return false;
  }
}

std::string Signed(const char* domain, Json::Value object, const PrivateKey& key) {
  // Since C++17 the right side of an assignment is evaluated first, so "sig" does not exist yet
  // when the bytes are made. Were it created earlier, a null "sig" would be signed too, and the
  // check, which removes the member, would fail. For the same reason the object passed in must not
  // already have one.
  object["sig"] = Base64Encode(key.Sign(domain + CanonicalJson(object)));
  return CanonicalJson(object);
}

// Whether the signature's bytes can be made of `value`; JsonCpp takes
// strings that are not UTF-8.
bool HasCanonicalForm(const Json::Value& value, std::string* problem = nullptr) {
  try {
    CanonicalJson(value);
    return true;
  } catch (const CanonicalFormError& e) {
    if (problem) *problem = e.what();
    return false;
  }
}

// The request's fields after the JSON: the first fault, or none.
std::optional<Refusal> ReadFields(Json::Value& object, Request& request) {
  // `request` is filled only after the last check, so a refusal leaves it untouched.
  const auto bad = [](const std::string& text) { return Refusal{"bad_field", text}; };
  const Json::Value& field = object;  // reads that add no member
  std::string names;
  for (const char* name : kRequestFields) names += (names.empty() ? "" : ", ") + std::string(name);
  // RequestJson rebuilds the signed bytes from the known fields alone, so an extra field would not
  // be covered by the signature and could be added unnoticed.
  for (const std::string& name : object.getMemberNames())
    if (std::none_of(std::begin(kRequestFields), std::end(kRequestFields),
                     [&](const char* known) { return name == known; }))
      return bad("unexpected field \"" + name.substr(0, 64) + "\"; a request has " + names);
  for (const char* name : kRequestFields)
    if (!object.isMember(name)) return bad(std::string(name) + ": missing");
  const Json::Value& v = field["v"];
  if (!IsInteger(v)) return bad("v: expected the integer " + std::to_string(kProtocolVersion));
  if (!IsVersion(v))
    return bad("v: version " + CanonicalJson(v) + " is not known here; the unit reads version " +
               std::to_string(kProtocolVersion));
  if (!field["client"].isString() || !ValidClientName(field["client"].asString()))
    return bad("client: expected 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or a digit");
  if (!field["id"].isString() || !ValidRequestId(field["id"].asString()))
    return bad("id: expected 1 to 128 letters, digits, '.', '_', ':' or '-'");
  const Json::Value& site = field["site"];
  if (!site.isString() || site.asString().empty() || site.asString().size() > kMaxSiteBytes)
    return bad("site: expected the unit's site name, a string of 1 to " + std::to_string(kMaxSiteBytes) + " bytes");
  // The site may hold arbitrary bytes, unlike client and id, whose alphabets are plain ASCII.
  // Checking it here keeps CanonicalJson from throwing on it when the signed bytes are made later.
  if (!HasCanonicalForm(site)) return bad("site: not valid UTF-8");
  const std::optional<std::int64_t> issued =
      field["issued_at"].isString() ? ParseUtc(field["issued_at"].asString()) : std::nullopt;
  if (!issued) return bad("issued_at: expected a UTC time such as \"2026-12-19T10:15:00Z\"");
  if (!field["op"].isString()) return bad("op: expected the name of an operation");
  const std::string op = field["op"].asString();
  // This has a reason of its own, so a sender can tell an operation the unit does not know, say
  // "door.shut", from a badly formed field.
  if (std::find(kOperations.begin(), kOperations.end(), op) == kOperations.end()) {
    std::string operations;
    for (const std::string& known : kOperations) operations += (operations.empty() ? "" : ", ") + known;
    return Refusal{"unknown_operation", "op: \"" + op.substr(0, 64) + "\" is not an operation; they are " + operations};
  }
  if (!field["args"].isObject()) return bad("args: expected a JSON object");
  std::string problem;
  if (!HasCanonicalForm(field["args"], &problem)) return bad("args: " + problem);
  // Only "sig" leaves the object, so the references `field` and `site` stay valid for the copies
  // below.
  const std::optional<std::string> signature = TakeSignature(object);
  if (!signature) return bad("sig: expected the base64 of a 64-byte Ed25519 signature");
  request.client = field["client"].asString();
  request.id = field["id"].asString();
  request.site = site.asString();
  request.issued_at = *issued;
  request.issued_at_text = field["issued_at"].asString();
  request.op = op;
  request.args = field["args"];
  request.signature = *signature;
  return std::nullopt;
}

}  // namespace

bool ValidClientName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && Alnum(name[0]) && AllOf(name, "._-");
}

bool ValidRequestId(const std::string& id) { return !id.empty() && id.size() <= 128 && AllOf(id, "._:-"); }

// Signing and checking both go through this function, so they agree on the fields;
// request.signature is left out.
Json::Value RequestJson(const Request& request) {
  Json::Value json(Json::objectValue);
  json["v"] = kProtocolVersion;
  json["client"] = request.client;
  json["id"] = request.id;
  json["site"] = request.site;
  // The time is signed as text, so the sender's own spelling is kept where there is one; writing
  // it anew could change the bytes and break the signature.
  json["issued_at"] = request.issued_at_text.empty() ? FormatUtc(request.issued_at) : request.issued_at_text;
  json["op"] = request.op;
  json["args"] = request.args;
  return json;
}

// What a verifier checks request.signature against; SignRequest signs these same bytes through
// Signed.
std::string RequestSignedBytes(const Request& request) { return kRequestDomain + CanonicalJson(RequestJson(request)); }

std::string SignRequest(Request request, const PrivateKey& key) {
  return Signed(kRequestDomain, RequestJson(request), key);
}

ParsedRequest ParseRequest(const std::string& payload, std::size_t max_bytes) {
  ParsedRequest parsed;
  // Comes before parsing, so an oversized payload costs no more than this comparison. A payload of
  // exactly max_bytes passes.
  if (payload.size() > max_bytes) {
    parsed.refusal = {"too_large", "the request is " + std::to_string(payload.size()) + " bytes; the most is " +
                                       std::to_string(max_bytes)};
    return parsed;
  }
  Json::Value object;
  std::string problem;
  if (!ParseJsonObject(payload, object, problem)) {
    parsed.refusal = {"malformed", problem};
    return parsed;
  }
  // Whatever of the address can be read, for the refusal's reply and audit.
  const Json::Value& field = object;  // reads that add no member
  // Read ahead of ReadFields, so that a request refused for another field, such as a wrong "v",
  // can still be answered by client and id. At this point the name is only what the sender claims.
  if (field["client"].isString() && ValidClientName(field["client"].asString()))
    parsed.client = field["client"].asString();
  if (field["id"].isString() && ValidRequestId(field["id"].asString())) parsed.id = field["id"].asString();
  Request request;
  if (std::optional<Refusal> refusal = ReadFields(object, request)) {
    parsed.refusal = *refusal;
    return parsed;
  }
  parsed.request = std::move(request);
  return parsed;
}

Json::Value ReplyJson(const Reply& reply) {
  Json::Value json(Json::objectValue);
  json["v"] = kProtocolVersion;
  json["site"] = reply.site;
  json["client"] = reply.client;
  json["id"] = reply.id;
  json["replied_at"] = FormatUtc(reply.replied_at);
  json["ok"] = reply.ok;
  json["outcome"] = reply.outcome;
  if (!reply.reason.empty()) json["reason"] = reply.reason;
  if (!reply.text.empty()) json["text"] = reply.text;
  // A "done" reply with nothing to tell still carries "result": {}; the member is left out only
  // for a refusal with an empty result.
  if (reply.outcome != "refused" || !reply.result.empty()) json["result"] = reply.result;
  return json;
}

std::string SignReply(const Reply& reply, const PrivateKey& unit_key) {
  return Signed(kReplyDomain, ReplyJson(reply), unit_key);
}

std::optional<Reply> VerifyReply(const std::string& payload, const PublicKey& unit_key, std::string* error) {
  const auto fail = [&](const std::string& text) -> std::optional<Reply> {
    if (error) *error = "reply: " + text;
    return std::nullopt;
  };
  Json::Value object;
  std::string problem;
  if (!ParseJsonObject(payload, object, problem)) return fail(problem);
  // What stays in the object is covered by the signature, members unknown here included, so extra
  // members in a reply do no harm to the check, unlike in a request.
  const std::optional<std::string> signature = TakeSignature(object);
  if (!signature) return fail("sig: missing or not the base64 of a 64-byte signature");
  // Verified before the fields are looked at, so the errors further down concern only replies that
  // this unit's key has signed.
  if (!VerifyCanonical(kReplyDomain, object, *signature, unit_key)) {
    std::string which;
    // The fingerprint merely helps the message; if it cannot be made, the same error goes out
    // without it.
    try {
      which = " " + unit_key.Fingerprint();
    } catch (const KeyError&) {
    }
    return fail("the signature does not verify with the unit's key" + which);
  }
  Reply reply;
  const Json::Value& field = object;  // reads that add no member
  if (!IsVersion(field["v"])) return fail("v: not version " + std::to_string(kProtocolVersion));
  for (const char* name : {"site", "client", "id", "replied_at", "outcome"})
    if (!field[name].isString()) return fail(std::string(name) + ": missing or not a string");
  for (const char* name : {"reason", "text"})
    if (object.isMember(name) && !field[name].isString()) return fail(std::string(name) + ": not a string");
  if (!field["ok"].isBool()) return fail("ok: missing or not true or false");
  if (object.isMember("result") && !field["result"].isObject()) return fail("result: not an object");
  const std::string outcome = field["outcome"].asString();
  if (outcome != "done" && outcome != "partial" && outcome != "failed" && outcome != "refused")
    return fail("outcome: \"" + outcome.substr(0, 32) + "\" is not done, partial, failed or refused");
  const std::optional<std::int64_t> replied = ParseUtc(field["replied_at"].asString());
  if (!replied) return fail("replied_at: not a UTC time");
  reply.site = field["site"].asString();
  reply.client = field["client"].asString();
  reply.id = field["id"].asString();
  reply.replied_at = *replied;
  reply.ok = field["ok"].asBool();
  reply.outcome = field["outcome"].asString();
  // "reason" and "text" may be absent; they then read as null, which asString turns into an empty
  // string.
  reply.reason = field["reason"].asString();
  reply.text = field["text"].asString();
  if (object.isMember("result")) reply.result = field["result"];
  return reply;
}

std::string SignAudit(const Json::Value& entry, const PrivateKey& unit_key) {
  Json::Value object = entry;
  // An entry that was signed before would otherwise have its old "sig" among the signed bytes, and
  // VerifyAudit, which removes "sig", could not match them.
  object.removeMember("sig");
  return Signed(kAuditDomain, object, unit_key);
}

// Tells only whether the unit signed the entry; which members it has is not checked.
bool VerifyAudit(const std::string& payload, const PublicKey& unit_key) {
  Json::Value object;
  std::string problem;
  if (!ParseJsonObject(payload, object, problem)) return false;
  const std::optional<std::string> signature = TakeSignature(object);
  return signature && VerifyCanonical(kAuditDomain, object, *signature, unit_key);
}

std::string RequestTopic(const std::string& prefix, const std::string& site) {
  return prefix + "/" + site + "/request";
}

// With the prefix "p" and the site "s", "central-1" gives "p/s/reply/central-1", while "a/b" or an
// empty name gives "p/s/reply/-".
std::string ReplyTopic(const std::string& prefix, const std::string& site, const std::string& client) {
  // A name that is not a client's could climb or widen the topic.
  return prefix + "/" + site + "/reply/" + (ValidClientName(client) ? client : "-");
}

std::string AuditTopic(const std::string& prefix, const std::string& site) { return prefix + "/" + site + "/audit"; }

}  // namespace remote
