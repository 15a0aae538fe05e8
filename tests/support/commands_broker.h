#pragma once

#include <string>
#include <vector>

#include <json/value.h>

// The broker a unit taking network commands reaches, as the end-to-end
// tests and the benchmark set it up: TLS, a password for every user, and
// the ACL.

// The broker's ACL for a unit taking network commands, as docs/commands.md
// gives it: the unit (user `site`) reads only its request topic and writes
// its replies, audit, presence and doors; a client writes only requests and
// reads only its own replies. `monitor`, when given, reads everything, as a
// monitoring system would.
inline std::string CommandsAcl(const std::string& prefix, const std::string& site,
                               const std::vector<std::string>& clients, const std::string& monitor = "") {
  const std::string unit = prefix + "/" + site;
  std::string acl = "user " + site + "\n" + "topic read " + unit + "/request\n" + "topic write " + unit + "/reply/#\n" +
                    "topic write " + unit + "/audit\n" + "topic write " + unit + "/status\n" + "topic write " + unit +
                    "/door/#\n";
  for (const std::string& client : clients) {
    acl += "\nuser " + client + "\n" + "topic write " + prefix + "/+/request\n" + "topic read " + prefix + "/+/reply/" +
           client + "\n";
  }
  if (!monitor.empty()) acl += "\nuser " + monitor + "\ntopic read " + prefix + "/#\n";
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
