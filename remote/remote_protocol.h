#pragma once

// The messages of network commands: a client's signed request, published on
// <prefix>/<site>/request, and the unit's signed reply on
// <prefix>/<site>/reply/<client>; the unit's audit messages on
// <prefix>/<site>/audit. docs/commands.md describes them for other
// implementations; `qelhost remote` is the reference client.
//
// A request:
//   {"v": 1, "client": "central-1", "id": "7d0c5b2e-...", "site": "north-7",
//    "issued_at": "2026-12-19T10:15:00Z", "op": "door.open",
//    "args": {"doors": [17]}, "sig": "<base64 of 64 bytes>"}
// "sig" is the client's Ed25519 signature of kRequestDomain followed by the
// canonical form (canonical_json.h) of the request without "sig".
//
// A reply:
//   {"v": 1, "site": "north-7", "client": "central-1", "id": "7d0c5b2e-...",
//    "replied_at": "2026-12-19T10:15:01Z", "ok": true, "outcome": "done",
//    "result": {...}, "sig": "<base64>"}
// and, for a refusal, "ok": false, "outcome": "refused", "reason": "stale",
// "text": "issued 75 s before the unit's clock; the window is 60 s".
// "sig" is the unit's signature of kReplyDomain followed by the canonical
// form of the reply without "sig". "id" and "client" are those of the
// request when they could be read, else "".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "remote/ed25519_key.h"

namespace remote {

constexpr int kProtocolVersion = 1;
// What is signed starts with these, so that a reply or an audit message can
// never pass as a request, nor a request as a reply.
extern const char kRequestDomain[];  // "qelhost request v1\n"
extern const char kReplyDomain[];    // "qelhost reply v1\n"
extern const char kAuditDomain[];    // "qelhost audit v1\n"

// The operations, in the order the docs list them.
extern const std::vector<std::string>
    kOperations;  // door.open, cards.put, cards.delete, cards.sync, cards.status, status

// Why a request is refused: `reason` a stable word for programs (below),
// `text` a sentence for people.
//   malformed          not JSON, or not an object
//   too_large          over the size limit
//   bad_field          a field missing, of the wrong type or out of range
//                      (the text names it), or an unexpected field
//   unknown_operation  "op" is not one of kOperations
//   wrong_site         "site" is not this unit's
//   unknown_client     no key is configured for "client"
//   bad_signature      "sig" does not verify with the client's key
//   clock_untrusted    the unit's clock is not trusted, so it cannot judge
//                      "issued_at" (the text says why)
//   stale              "issued_at" outside the window
//   replayed           this client's "id" was seen within the window
//   not_allowed        the operation or a door is not granted to the client
//   rate_limited       over the client's rate
//   unavailable        the unit cannot take it now (the card ledger or the
//                      store is down, too many requests at once)
struct Refusal {
  std::string reason;
  std::string text;
};

// A client name: 1 to 64 of [A-Za-z0-9._-], starting with a letter or a
// digit; it is a topic level and a file name, so nothing else.
bool ValidClientName(const std::string& name);
// A request id: 1 to 128 of [A-Za-z0-9._:-].
bool ValidRequestId(const std::string& id);

// "2026-12-19T10:15:00Z" (RFC 3339, UTC, whole seconds) and back; parsing
// also takes a fraction of up to 9 digits ("...:00.250Z"), dropped. None for
// any other form or an impossible date.
std::string FormatUtc(std::int64_t seconds_since_epoch);
std::optional<std::int64_t> ParseUtc(const std::string& text);

struct Request {
  std::string client;
  std::string id;
  std::string site;
  std::int64_t issued_at = 0;  // seconds since the epoch
  std::string op;
  Json::Value args{Json::objectValue};
  std::string signature;  // 64 raw bytes
  // "issued_at" as the request spelled it, which its signature covers (a
  // fraction of a second kept); "" for FormatUtc(issued_at), as a client
  // that builds a request leaves it.
  std::string issued_at_text;
};

// The request without "sig" as JSON ("issued_at" as issued_at_text, else in
// FormatUtc's form).
Json::Value RequestJson(const Request& request);
// kRequestDomain + CanonicalJson(RequestJson(request)).
std::string RequestSignedBytes(const Request& request);
// The client side: the payload to publish, signed with `key`.
std::string SignRequest(Request request, const PrivateKey& key);

// The unit side, before anything is looked up: the size, the JSON (strict:
// one object, no duplicate member names, nothing after it), every field's
// presence and type, the version, the client name and id forms, the time
// form, the operation name, the signature's encoding. Nothing here needs a
// key or the clock.
struct ParsedRequest {
  std::optional<Request> request;  // none when refused
  Refusal refusal;
  // Read as far as they could be, so that a refusal can be addressed and
  // audited; "" when not.
  std::string client;
  std::string id;
};
ParsedRequest ParseRequest(const std::string& payload, std::size_t max_bytes);

struct Reply {
  std::string site;
  std::string client;
  std::string id;
  std::int64_t replied_at = 0;
  bool ok = false;
  // "done": carried out and every controller acknowledged; "partial": carried
  // out, but not every controller acknowledged (the result says which);
  // "failed": accepted but could not be carried out (text says why);
  // "refused": not accepted (reason and text say why).
  std::string outcome;
  std::string reason;  // for "refused" (Refusal::reason); else ""
  std::string text;    // for "refused" and "failed"; else ""
  Json::Value result{Json::objectValue};
};

Json::Value ReplyJson(const Reply& reply);  // without "sig"
std::string SignReply(const Reply& reply, const PrivateKey& unit_key);
// The client side: parses a reply payload and checks its signature with the
// unit's key. None with `error` set when it does not parse or verify.
std::optional<Reply> VerifyReply(const std::string& payload, const PublicKey& unit_key, std::string* error);

// An audit message: the entry's JSON object with "sig" over kAuditDomain +
// its canonical form.
std::string SignAudit(const Json::Value& entry, const PrivateKey& unit_key);
bool VerifyAudit(const std::string& payload, const PublicKey& unit_key);

// Topics under "<prefix>/<site>/".
std::string RequestTopic(const std::string& prefix, const std::string& site);
// A refusal whose client could not be read goes to ".../reply/-", which no
// client name can be.
std::string ReplyTopic(const std::string& prefix, const std::string& site, const std::string& client);
std::string AuditTopic(const std::string& prefix, const std::string& site);

}  // namespace remote
