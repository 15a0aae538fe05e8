#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

// The broker a unit taking network commands reaches, as the end-to-end
// tests and the benchmark set it up: TLS, a password for every user, and
// the documented ACL, for the documented unit north-7 under "qelhost".

// The mosquitto ACL docs/commands.md gives (its unit north-7 reads only
// its request topic and writes its own topics; its client central-1 writes
// only requests; a pattern lets each user read only its own replies), read
// from `docs_file` so that the tests try the very text operators copy. The
// client's lines are repeated for each of `clients`, and `monitor`, when
// given, reads everything, as a monitoring system would. Throws
// std::runtime_error when the document has no such block.
inline std::string DocumentedAcl(const std::string& docs_file, const std::vector<std::string>& clients,
                                 const std::string& monitor = "") {
  std::ifstream in(docs_file);
  std::vector<std::string> block;
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("### ", 0) == 0) in_section = line == "### The broker's ACL";
    if (!in_section) continue;
    if (line.rfind("    ", 0) == 0) {
      block.push_back(line.substr(4));
    } else if (!line.empty() && !block.empty()) {
      break;  // the first indented block has ended
    }
  }
  std::string acl, client_lines;
  bool in_client = false;
  for (const std::string& line : block) {
    if (line.rfind("user ", 0) == 0) in_client = line == "user central-1";
    if (line.empty()) in_client = false;
    if (in_client) {
      client_lines += line + "\n";
    } else {
      acl += line + "\n";
    }
  }
  if (acl.find("user north-7\n") == std::string::npos || client_lines.empty()) {
    throw std::runtime_error(docs_file + ": no mosquitto ACL for north-7 and central-1 under \"### The broker's ACL\"");
  }
  for (const std::string& client : clients) {
    std::string lines = client_lines;
    lines.replace(0, std::string("user central-1").size(), "user " + client);
    acl += "\n" + lines;
  }
  if (!monitor.empty()) acl += "\nuser " + monitor + "\ntopic read qelhost/#\n";
  return acl;
}

// The runner's "uplink" key for that broker on 127.0.0.1:`port`, over TLS to
// "localhost" (what the test certificate names), logging in as `site`.
inline Json::Value CommandsUplink(int port, const std::string& prefix, const std::string& site,
                                  const std::string& ca_file, const std::string& password_file) {
  Json::Value uplink(Json::objectValue);
  uplink["host"] = "localhost";
  uplink["port"] = port;
  uplink["site"] = site;
  uplink["topic_prefix"] = prefix;
  uplink["tls"]["ca_file"] = ca_file;
  uplink["username"] = site;
  uplink["password_file"] = password_file;
  return uplink;
}
