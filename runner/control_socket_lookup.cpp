/*
 * Resolves the control socket's path from a configuration file, from strict to lenient. The full
 * configuration parser decides when it accepts the text. When it refuses, the same text is read as
 * a plain JSON object, or scanned raw if it is not even that, and the installed service's socket
 * is the last resort. A result holds either a socket, with a note unless the configuration was
 * valid, or an error alone.
 */
#include "runner/control_socket_lookup.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include <json/value.h>

#include "runner/config.h"
#include "runner/install_paths.h"
#include "runner/json_text.h"

namespace qelhost {
namespace {

constexpr char kSocketKey[] = "control_socket";

// The key's value in a text that is not JSON (cut short, a comma too many):
// the first "control_socket": "..." in it, its escapes read as JSON's.
bool SocketInText(const std::string& text, std::string& socket) {
  const std::string key = std::string("\"") + kSocketKey + "\"";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return false;
  const auto blank = [&](std::size_t i) {
    return i < text.size() && std::isspace(static_cast<unsigned char>(text[i]));
  };
  std::size_t i = at + key.size();
  while (blank(i)) ++i;
  if (i >= text.size() || text[i] != ':') return false;
  ++i;
  while (blank(i)) ++i;
  if (i >= text.size() || text[i] != '"') return false;
  // The string up to its closing quote, escapes included, read by JSON.
  std::size_t end = i + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  // Reached when the closing quote is missing. The test is >= because a backslash as the last
  // character moves the index by 2, one past the end.
  if (end >= text.size()) return false;
  Json::Value value;
  std::string error;
  // The slice keeps both quotes, so it is a complete JSON string and the parser undoes the
  // escapes: "\/run\/a" gives /run/a.
  if (!ParseJsonText(text.substr(i, end - i + 1), value, error) || !value.isString()) return false;
  socket = value.asString();
  return !socket.empty();
}

}  // namespace

ControlSocketLookup FindControlSocket(const std::string& config_path) {
  ControlSocketLookup found;
  const std::string fallback = std::string("; trying the installed service's socket ") + kInstalledSocket;
  std::ifstream in(config_path, std::ios::binary);
  if (!in) {
    found.socket = kInstalledSocket;
    found.note = config_path + ": cannot be read" + fallback;
    return found;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string problem;
  try {
    const RunnerConfig config = ParseConfig(text.str(), config_path);
    // A valid file without the key is a definite answer, so the default is not tried here.
    if (config.control_socket.empty()) {
      found.error = config_path + ": " + kSocketKey + ": not set";
    } else {
      found.socket = config.control_socket;
    }
    return found;
  } catch (const ConfigError& e) {
    problem = e.what();
  }
  Json::Value root;
  std::string error;
  std::string socket;
  if (ParseJsonObject(text.str(), root, error)) {
    if (root[kSocketKey].isString()) socket = root[kSocketKey].asString();
  } else {
    // The result can be ignored: on failure the string stays empty, which the test below handles.
    SocketInText(text.str(), socket);
  }
  if (socket.empty()) {
    found.socket = kInstalledSocket;
    found.note = problem + "; no " + kSocketKey + " could be read from it" + fallback;
  } else {
    found.socket = socket;
    found.note = problem + "; its " + kSocketKey + " (" + socket + ") is used all the same";
  }
  return found;
}

}  // namespace qelhost
