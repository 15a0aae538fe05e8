#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

namespace qelhost {

// What `qelhost remote` was asked.
struct RemoteOptions {
  std::string broker;  // HOST[:PORT]
  std::string tls_ca;  // TLS on when given
  std::string tls_cert;
  std::string tls_key;
  std::string username;
  std::string password_file;
  std::string prefix = "qelhost";
  std::string site;
  std::string client;
  std::string key;       // the client's private key
  std::string unit_key;  // the unit's public key
  int wait_s = 130;      // for the reply; the request asks the unit for 10 s less
  bool json = false;
  std::string operation;
  std::vector<std::string> words;  // the operation's own arguments
  std::string doors;               // --doors 17,18
};

struct KeygenOptions {
  std::string file;
  bool unit = false;
  bool replace = false;
};

// Exit codes of `qelhost remote`.
constexpr int kRemoteDone = 0;
constexpr int kRemoteRefused = 1;  // refused or failed
constexpr int kRemoteUsage = 2;    // wrong arguments or files, or no connection
constexpr int kRemotePartial = 3;
constexpr int kRemoteNoReply = 4;

// A wrong argument, option or file, found before anything is sent; the text
// names it ("--unit-key ...", "cards.csv:3: card_id: ...").
class RemoteUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `qelhost remote keygen`: writes the key pair, prints the fingerprint and
// what to do with the public half.
int RemoteKeygen(const KeygenOptions& options, std::ostream& out, std::ostream& err);

// `qelhost remote OPERATION ...`: the whole exchange; gives the exit code.
int RemoteRequest(const RemoteOptions& options, std::ostream& out, std::ostream& err);

// The request's "args" for the operation and its words, checked as the
// unit will check them. Throws RemoteUsageError.
Json::Value RemoteArgs(const RemoteOptions& options);

}  // namespace qelhost
