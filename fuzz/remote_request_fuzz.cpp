// Arbitrary bytes as a request on the unit's request topic, which anyone
// with the broker's password can publish. Whatever they hold: no crash; a
// refusal has a reason and a text; a parsed request has a canonical form,
// verifies or not without throwing, and reads back as itself when sent
// again; its arguments are read or refused naming a place in "args".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "remote/canonical_json.h"
#include "remote/ed25519_key.h"
#include "remote/operation_args.h"
#include "remote/remote_protocol.h"

namespace {

void Expect(bool condition) {
  if (!condition) std::abort();
}

// The public key of RFC 8032's first test vector, whose private half is
// published: the corpus's good requests are signed with it
// (fuzz/make_corpus.py).
const char kSeedKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";

constexpr std::size_t kMaxBytes = 64 * 1024;
constexpr int kMostWait = 300;

bool Ascending(const remote::DoorSelection& selection) {
  for (std::size_t i = 1; i < selection.doors.size(); ++i)
    if (selection.doors[i - 1] >= selection.doors[i]) return false;
  return selection.all || !selection.doors.empty();
}

void CheckArgs(const remote::Request& request) {
  const auto read = remote::ReadOperationArgs(request.op, request.args, kMostWait);
  if (const auto* refusal = std::get_if<remote::Refusal>(&read)) {
    Expect(refusal->reason == "bad_field" && refusal->text.rfind("args", 0) == 0);
    return;
  }
  const remote::OperationArgs& args = std::get<remote::OperationArgs>(read);
  Expect(args.op == request.op && args.wait_s >= 0 && args.wait_s <= kMostWait);
  Expect(args.put.size() + args.deleted.size() <= remote::kMaxCardsPerRequest);
  if (args.op != "status") Expect(Ascending(remote::NamedDoors(args)));
  for (const remote::CardPut& card : args.put) Expect(card.card_id >= 1 && Ascending(card.doors));
  for (const remote::CardDelete& card : args.deleted) Expect(card.card_id >= 1 && Ascending(card.doors));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const remote::PublicKey key = remote::PublicKey::FromPem(kSeedKey);
  const std::string payload(reinterpret_cast<const char*>(data), size);
  const remote::ParsedRequest parsed = remote::ParseRequest(payload, kMaxBytes);
  if (!parsed.request) {
    Expect(!parsed.refusal.reason.empty() && !parsed.refusal.text.empty());
    Expect(parsed.client.empty() || remote::ValidClientName(parsed.client));
    return 0;
  }
  const remote::Request& request = *parsed.request;
  Expect(parsed.client == request.client && parsed.id == request.id);
  const bool verified = key.Verify(remote::RequestSignedBytes(request), request.signature);

  // Sent again as the unit reads it, the request is the same one.
  Json::Value again = remote::RequestJson(request);
  again["sig"] = remote::Base64Encode(request.signature);
  const remote::ParsedRequest reread = remote::ParseRequest(remote::CanonicalJson(again), SIZE_MAX);
  Expect(reread.request && reread.request->args == request.args && reread.request->issued_at == request.issued_at &&
         reread.request->issued_at_text == request.issued_at_text && reread.request->signature == request.signature);
  Expect(key.Verify(remote::RequestSignedBytes(*reread.request), request.signature) == verified);

  CheckArgs(request);
  return 0;
}
