#include "remote/remote_protocol.h"

namespace remote {

const char kRequestDomain[] = "qelhost request v1\n";
const char kReplyDomain[] = "qelhost reply v1\n";
const char kAuditDomain[] = "qelhost audit v1\n";

const std::vector<std::string> kOperations = {"door.open",  "cards.put",    "cards.delete",
                                              "cards.sync", "cards.status", "status"};

bool ValidClientName(const std::string&) { return false; }
bool ValidRequestId(const std::string&) { return false; }
std::string FormatUtc(std::int64_t) { return ""; }
std::optional<std::int64_t> ParseUtc(const std::string&) { return std::nullopt; }
Json::Value RequestJson(const Request&) { return Json::Value(Json::objectValue); }
std::string RequestSignedBytes(const Request&) { return ""; }
std::string SignRequest(Request, const PrivateKey&) { return ""; }
ParsedRequest ParseRequest(const std::string&, std::size_t) {
  ParsedRequest parsed;
  parsed.refusal = {"malformed", "requests: not built yet"};
  return parsed;
}
Json::Value ReplyJson(const Reply&) { return Json::Value(Json::objectValue); }
std::string SignReply(const Reply&, const PrivateKey&) { return ""; }
std::optional<Reply> VerifyReply(const std::string&, const PublicKey&, std::string* error) {
  if (error) *error = "replies: not built yet";
  return std::nullopt;
}
std::string SignAudit(const Json::Value&, const PrivateKey&) { return ""; }
bool VerifyAudit(const std::string&, const PublicKey&) { return false; }
std::string RequestTopic(const std::string& prefix, const std::string& site) {
  return prefix + "/" + site + "/request";
}
std::string ReplyTopic(const std::string& prefix, const std::string& site, const std::string& client) {
  return prefix + "/" + site + "/reply/" + (client.empty() ? "-" : client);
}
std::string AuditTopic(const std::string& prefix, const std::string& site) { return prefix + "/" + site + "/audit"; }

}  // namespace remote
