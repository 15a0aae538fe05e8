#include "runner/metrics_text.h"

#include <functional>
#include <vector>

#include <fmt/core.h>

#include "runner/link_json.h"

namespace qelhost {
namespace {

// Where a family's value is in one device's status entry; null: no sample.
using Pick = std::function<Json::Value(const Json::Value& device)>;

struct Family {
  const char* name;
  const char* type;
  const char* help;
  Pick pick;
};

Pick Link(const char* key) {
  return [key](const Json::Value& d) { return d["link"][key]; };
}

// Only a number makes a sample.
Pick Store(std::initializer_list<const char*> names) {
  std::vector<const char*> kept(names);
  return [kept](const Json::Value& d) {
    for (const char* name : kept) {
      const Json::Value v = StoreHealthFigure(d, {name});
      if (v.isNumeric()) return v;
    }
    return Json::Value();
  };
}

std::string Number(const Json::Value& v) {
  if (v.isBool()) return v.asBool() ? "1" : "0";
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  if (v.isInt64()) return std::to_string(v.asInt64());
  return fmt::format("{}", v.asDouble());
}

}  // namespace

std::string MetricsLabel(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string MetricsText(const Json::Value& status) {
  const std::vector<Family> families = {
      {"polls_total", "counter", "Polls put on the wire.", Link("polls")},
      {"replies_total", "counter", "Exchanges the device ended with a complete reply.", Link("replies")},
      {"reply_timeouts_total", "counter", "Exchanges without a reply byte within the reply timeout.", Link("timeouts")},
      {"garbled_replies_total", "counter",
       "Exchanges whose bytes the device did not end on, replies that cannot answer the request, late bytes.",
       Link("garbled")},
      {"readouts_total", "counter", "Record requests (GETINF) seen on the wire.", Link("readouts")},
      {"clock_settings_total", "counter", "Clock settings (STIMER) seen on the wire.", Link("clock_settings")},
      {"poll_misses", "gauge", "Polls unanswered in a row.", Link("misses")},
      {"last_reply_timestamp_seconds", "gauge", "Unix time of the last complete reply.", Link("last_reply_unix")},
      {"stale_since_timestamp_seconds", "gauge", "Unix time since which the published block is not current.",
       Link("stale_since_unix")},
      {"door_state", "gauge", "Door contact in the last published block (1 open).",
       [](const Json::Value& d) { return d["door_state"]; }},
      {"records_stored_total", "counter", "Swipe records stored, when the device's store health counts them.",
       Store({"stored_records"})},
      {"door_events_stored_total", "counter", "Door openings and closings stored.", Store({"stored_door_events"})},
      {"failed_saves_total", "counter", "Saves of a new event whose every attempt failed.", Store({"failed_saves"})},
      {"last_stored_event_timestamp_seconds", "gauge", "Unix time of the latest stored event.",
       Store({"last_stored_unix"})},
      {"records_refused_total", "counter", "Swipe records refused because their save failed.",
       Store({"refused_records"})},
      {"door_events_waiting", "gauge", "Door events kept in memory until the store works again.",
       Store({"waiting_door_events"})},
  };
  const Json::Value& devices = status["devices"];
  auto labels = [](const Json::Value& d) {
    return fmt::format("data_id=\"{}\",port=\"{}\"", d["data_id"].asUInt(), MetricsLabel(d["port"].asString()));
  };

  std::string out;
  for (const Family& family : families) {
    std::string samples;
    for (const Json::Value& d : devices) {
      const Json::Value v = family.pick(d);
      if (!v.isNumeric() && !v.isBool()) continue;
      samples += fmt::format("qelhost_{}{{{}}} {}\n", family.name, labels(d), Number(v));
    }
    if (samples.empty()) continue;
    out +=
        fmt::format("# HELP qelhost_{} {}\n# TYPE qelhost_{} {}\n", family.name, family.help, family.name, family.type);
    out += samples;
  }

  // Families with a label of their own.
  std::string control, state;
  for (const Json::Value& d : devices) {
    const Json::Value& by_result = d["link"]["control"];
    if (by_result.isObject()) {
      for (const std::string& result : by_result.getMemberNames()) {
        control += fmt::format("qelhost_control_requests_total{{{},result=\"{}\"}} {}\n", labels(d),
                               MetricsLabel(result), Number(by_result[result]));
      }
    }
    if (d["link"]["state"].isString()) {
      for (const char* name : {"online", "stale", "offline"}) {
        state += fmt::format("qelhost_link_state{{{},state=\"{}\"}} {}\n", labels(d), name,
                             d["link"]["state"].asString() == name ? 1 : 0);
      }
    }
  }
  if (!control.empty()) {
    out +=
        "# HELP qelhost_control_requests_total Control requests by the device's result.\n"
        "# TYPE qelhost_control_requests_total counter\n" +
        control;
  }
  if (!state.empty()) {
    out +=
        "# HELP qelhost_link_state The door's link state: online, stale or offline.\n"
        "# TYPE qelhost_link_state gauge\n" +
        state;
  }
  return out;
}

}  // namespace qelhost
