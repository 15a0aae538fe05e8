/*
 * Renders a RunnerStatus as Prometheus text. Figures that need only the device's own labels come
 * from a table whose entries each know how to pick their value; families with further labels, the
 * card figures and the remote requests are built by hand after it. All are gathered in one list
 * and formatted together at the end, with the uplink's text behind them.
 */
#include "runner/metrics_text.h"

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "runner/link_json.h"
#include "runner/prometheus_text.h"
#include "runner/uplink_status.h"

namespace qelhost {
namespace {

// A family's value for one device, as text; none: no sample.
using Pick = std::function<std::optional<std::string>(const DeviceStatus& device)>;

// One row of the table in MetricsText. `name` goes without the "qelhost_" prefix, which is added
// when the family is built.
struct Family {
  const char* name;
  const char* type;
  const char* help;
  Pick pick;
};

// Takes a pointer to the member, not a value, so one row serves every device: the figure is read
// when the pick is called.
Pick Count(std::uint64_t LinkFigures::*figure) {
  return [figure](const DeviceStatus& d) { return std::to_string(d.link.*figure); };
}

Pick Time(std::optional<LinkTime> LinkFigures::*time) {
  return [time](const DeviceStatus& d) -> std::optional<std::string> {
    const std::optional<LinkTime>& t = d.link.*time;
    // No time, no sample: a 0 would read as 1970 and make an age computed from it enormous.
    if (!t) return std::nullopt;
    return std::to_string(UnixSeconds(*t));
  };
}

// A member of a report or a decoded block; null when it is not there.
Json::Value Member(const Json::Value& object, const char* key) {
  // The object check comes first because JsonCpp throws on a lookup by key in, say, a string or a
  // number.
  return object.isObject() && object.isMember(key) ? object[key] : Json::Value();
}

// Only a number makes a sample.
Pick Store(const char* name) {
  return [name](const DeviceStatus& d) -> std::optional<std::string> {
    // What the device reports is its own affair: a report without this figure, or none at all,
    // gives null and so no sample.
    const Json::Value v = Member(d.Report("store_health"), name);
    if (!v.isNumeric()) return std::nullopt;
    return PrometheusNumber(v);
  };
}

// The port is part of a series' identity, so a door moved to another port starts new series under
// the same data_id.
std::vector<std::pair<std::string, std::string>> Labels(const DeviceStatus& d) {
  return {{"data_id", std::to_string(d.data_id)}, {"port", d.port}};
}

}  // namespace

std::string MetricsText(const RunnerStatus& status) {
  const std::vector<Family> families = {
      {"polls_total", "counter", "Polls put on the wire.", Count(&LinkFigures::polls)},
      {"replies_total", "counter", "Exchanges the device ended with a complete reply.", Count(&LinkFigures::replies)},
      {"reply_timeouts_total", "counter", "Exchanges without a reply byte within the reply timeout.",
       Count(&LinkFigures::timeouts)},
      {"garbled_replies_total", "counter",
       "Exchanges whose bytes the device did not end on, replies that cannot answer the request, late bytes.",
       Count(&LinkFigures::garbled)},
      {"readouts_total", "counter", "Record requests (GETINF) seen on the wire.", Count(&LinkFigures::readouts)},
      {"clock_settings_total", "counter", "Clock settings (STIMER) seen on the wire.",
       Count(&LinkFigures::clock_settings)},
      {"poll_misses", "gauge", "Polls unanswered in a row.",
       [](const DeviceStatus& d) { return std::to_string(d.link.misses); }},
      {"last_reply_timestamp_seconds", "gauge", "Unix time of the last complete reply.",
       Time(&LinkFigures::last_reply)},
      {"stale_since_timestamp_seconds", "gauge", "Unix time since which the published block is not current.",
       Time(&LinkFigures::stale_since)},
      {"door_state", "gauge", "Door contact in the last published block (1 open).",
       [](const DeviceStatus& d) -> std::optional<std::string> {
         const Json::Value v = Member(d.block.fields, "door_state");
         // The contact may be reported as a boolean or a number; text or a missing field makes no
         // sample.
         if (!v.isNumeric() && !v.isBool()) return std::nullopt;
         return PrometheusNumber(v);
       }},
      {"records_stored_total", "counter", "Swipe records stored, when the device's store health counts them.",
       Store("stored_records")},
      {"door_events_stored_total", "counter", "Door openings and closings stored.", Store("stored_door_events")},
      {"failed_saves_total", "counter", "Saves of a new event whose every attempt failed.", Store("failed_saves")},
      {"last_stored_event_timestamp_seconds", "gauge", "Unix time of the latest stored event.",
       Store("last_stored_unix")},
      {"records_refused_total", "counter", "Swipe records refused because their save failed.",
       Store("refused_records")},
      {"door_events_waiting", "gauge", "Door events kept in memory until the store works again.",
       Store("waiting_door_events")},
  };

  std::vector<PrometheusFamily> out;
  for (const Family& family : families) {
    // `f` points into `out` and holds only for this round: the next emplace_back may move the
    // elements.
    PrometheusFamily& f =
        out.emplace_back(PrometheusFamily{std::string("qelhost_") + family.name, family.type, family.help, {}});
    for (const DeviceStatus& d : status.devices) {
      // A device without a value is left out of this family only; the family stays in the list
      // even with no samples.
      if (std::optional<std::string> value = family.pick(d)) f.samples.push_back({Labels(d), *value});
    }
  }

  // Families with a label of their own.
  PrometheusFamily control{"qelhost_control_requests_total", "counter", "Control requests by the device's result.", {}};
  PrometheusFamily state{"qelhost_link_state", "gauge", "The door's link state: online, stale or offline.", {}};
  for (const DeviceStatus& d : status.devices) {
    // By the result's text, as the status's JSON object orders them.
    std::map<std::string, std::uint64_t> by_result;
    // Text order differs from number order: results -1, 4 and 10 come out as "-1", "10", "4".
    // Distinct numbers have distinct texts, so no count overwrites another.
    for (const auto& entry : d.link.control) by_result[std::to_string(entry.first)] = entry.second;
    for (const auto& entry : by_result) {
      auto labels = Labels(d);
      labels.emplace_back("result", entry.first);
      control.samples.push_back({labels, std::to_string(entry.second)});
    }
    // One sample for each state, not just the current one: a stale door gives online 0, stale 1,
    // offline 0. A state that was left thus drops to 0 instead of its series vanishing.
    for (const LinkState s : {LinkState::kOnline, LinkState::kStale, LinkState::kOffline}) {
      auto labels = Labels(d);
      labels.emplace_back("state", LinkStateName(s));
      state.samples.push_back({labels, d.link.state == s ? "1" : "0"});
    }
  }
  out.push_back(std::move(control));
  out.push_back(std::move(state));

  // A door's card figures by its data id alone: they belong to the door's
  // ledger, whichever port it is on.
  PrometheusFamily pending{
      "qelhost_card_changes_pending", "gauge", "Card changes the door's controller has not acknowledged yet.", {}};
  PrometheusFamily failed{"qelhost_card_sync_last_failed",
                          "gauge",
                          "1 when the door's last card sync ended with cards refused or unanswered.",
                          {}};
  for (const DeviceStatus& d : status.devices) {
    // A door without card figures gets no samples, which keeps it apart from one with 0 changes
    // pending.
    if (!d.cards) continue;
    const std::vector<std::pair<std::string, std::string>> labels = {{"data_id", std::to_string(d.data_id)}};
    pending.samples.push_back({labels, std::to_string(d.cards->pending)});
    // Any result other than "failed" counts as 0, so 0 alone does not prove that a sync succeeded.
    failed.samples.push_back({labels, d.cards->last_sync_result == "failed" ? "1" : "0"});
  }
  out.push_back(std::move(pending));
  out.push_back(std::move(failed));
  // Without command figures the whole family is left out, so its absence differs from three zero
  // counts.
  if (status.commands) {
    const remote::RemoteFigures& f = status.commands->figures;
    PrometheusFamily requests{"qelhost_remote_requests_total",
                              "counter",
                              "Requests from the network by what became of them: carried out, refused with a signed "
                              "reply, or dropped unanswered.",
                              {}};
    // The first pair spells out its type so that the list's element type can be deduced; the
    // braces after it follow.
    for (const auto& [outcome, count] : {std::pair<const char*, std::uint64_t>{"accepted", f.accepted},
                                         {"refused", f.refused},
                                         {"dropped", f.dropped}}) {
      requests.samples.push_back({{{"outcome", outcome}}, std::to_string(count)});
    }
    out.push_back(std::move(requests));
  }
  // The uplink's families arrive as finished text, so they are appended here rather than added to
  // `out`.
  return PrometheusText(out) + (status.uplink ? UplinkMetricsText(*status.uplink) : std::string());
}

}  // namespace qelhost
