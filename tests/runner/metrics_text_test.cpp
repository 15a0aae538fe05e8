// `qelhost ctl metrics` and `qelhost ctl status`: the same figures for
// Prometheus and for people.
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "cli/status_table.h"
#include "runner/link_json.h"
#include "runner/metrics_text.h"
#include "runner/prometheus_text.h"
#include "runner/runner_status.h"
#include "tests/support/clock_pin.h"

namespace {

using qelhost::LinkFigures;
using qelhost::LinkState;
using qelhost::LinkTime;

// Two doors: one online with a store health entry, one offline that never
// answered, on a port whose name needs escaping in a label.
qelhost::RunnerStatus TwoDoorStatus() {
  // The counts agree with each other: 120 polls are 117 replies plus 3 timeouts. Tests compare
  // these exact numbers, so a change here has to be carried into the expected samples and table
  // rows below.
  LinkFigures online;
  online.state = LinkState::kOnline;
  online.polls = 120;
  online.replies = 117;
  online.timeouts = 3;
  online.garbled = 1;
  online.readouts = 2;
  online.clock_settings = 1;
  // Keyed by a request's result code, with how often it came: 0 four times and -1 once. The
  // metrics turn the key into a label, so this becomes result="0" with 4 and result="-1" with 1.
  online.control = {{0, 4}, {-1, 1}};
  // A LinkTime holds the same moment twice, as wall-clock text and as an instant. The two agree
  // when read as UTC: 1709647629 is 2024-03-05 14:07:09. The table prints the first, the metrics
  // the second.
  online.last_reply = LinkTime{boost::posix_time::time_from_string("2024-03-05 14:07:09"),
                               std::chrono::system_clock::from_time_t(1709647629)};
  // last_reply stays unset on purpose: the tests need a door for which that sample is absent and
  // whose table cell is "-".
  LinkFigures offline;
  offline.state = LinkState::kOffline;
  offline.polls = 5;
  offline.timeouts = 5;
  offline.misses = 5;
  offline.stale_since = LinkTime{boost::posix_time::time_from_string("2024-03-05 14:00:00"),
                                 std::chrono::system_clock::from_time_t(1709647200)};

  qelhost::RunnerStatus status;
  qelhost::DeviceStatus a;
  a.data_id = 17;
  a.port = "/dev/ttyUSB0";
  a.address = 5;
  // Door 18 below gets no published block, and the tests expect it to have no door state sample
  // and "-" under DOOR and POLL.
  a.block.source = qelhost::BlockSource::kPublished;
  a.block.fields["door_state"] = 1;
  a.block.fields["poll_state"] = 0;
  a.link = online;
  a.reports["store_health"]["last_error"] = "database is locked";
  a.reports["store_health"]["refused_records"] = 2;
  a.reports["store_health"]["waiting_door_events"] = 0;
  a.port_open = true;
  // Shown in the table's CLOCK column as "held back".
  a.reports["clock_health"]["clock_ok"] = false;
  a.reports["store_health"]["stored_records"] = 40;
  a.reports["store_health"]["stored_door_events"] = 6;
  a.reports["store_health"]["failed_saves"] = 3;
  // The stored time is given as text for the table and, on the next line, as Unix seconds for the
  // metrics. Both must name the same moment, here 14:07:05 UTC.
  a.reports["store_health"]["last_stored_time"] = "2024-03-05 14:07:05";
  a.reports["store_health"]["last_stored_unix"] = 1709647625;
  qelhost::DeviceStatus b;
  b.data_id = 18;
  b.port = "/tmp/odd \"port\"\\";
  b.address = 6;
  b.port_open = false;
  b.link = offline;
  // The order matters: tests reach door 17 as devices[0] and door 18 as devices[1], and expect the
  // table rows in the same order.
  status.devices = {a, b};
  return status;
}

// One parsed sample line without its name, which becomes the key of the map in ParseExposition.
// Label values are held with their escapes undone.
struct Sample {
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Stricter than Prometheus itself: the name must start with qelhost_ and hold nothing but
// lowercase letters and underscores, so a digit or a capital fails the test.
bool IsName(const std::string& name) {
  if (name.rfind("qelhost_", 0) != 0) return false;
  for (const char c : name) {
    // The cast is needed because islower is undefined for a negative char.
    if (!(std::islower(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// NAME{KEY="VALUE",...} NUMBER, with \\, \" and \n escapes in values.
bool ParseSample(const std::string& line, std::string& name, Sample& s) {
  // A sample without labels is refused here, so this parser fits the device families but not the
  // uplink's, whose test compares the text itself.
  const std::size_t brace = line.find('{');
  if (brace == std::string::npos) return false;
  name = line.substr(0, brace);
  std::size_t i = brace + 1;
  // At the top of each pass i stands on the first character of a label's key, or on the closing
  // brace when the labels are done.
  while (i < line.size() && line[i] != '}') {
    const std::size_t eq = line.find("=\"", i);
    if (eq == std::string::npos) return false;
    const std::string key = line.substr(i, eq - i);
    std::string value;
    for (i = eq + 2; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\') {
        // A backslash as the last character has nothing to escape; returning here also keeps the
        // next line from reading past the end.
        if (++i >= line.size()) return false;
        value += line[i] == 'n' ? '\n' : line[i];
      } else {
        value += line[i];
      }
    }
    // The line ran out before the closing quote.
    if (i >= line.size()) return false;
    s.labels[key] = value;
    ++i;
    // The comma is stepped over when present, so one left before the closing brace is accepted, as
    // the text format allows.
    if (i < line.size() && line[i] == ',') ++i;
  }
  // i is now on the closing brace, or at the end of the line if there was none. The length test
  // comes first so that line[i + 1] is never read out of range, and a missing brace fails here
  // too.
  if (i + 2 > line.size() || line[i + 1] != ' ') return false;
  std::size_t used = 0;
  const std::string number = line.substr(i + 2);
  s.value = std::stod(number, &used);
  // stod stops at the first character it cannot use, so the whole rest must have been consumed:
  // "12abc" uses 2 of 5 characters and is refused.
  return used == number.size();
}

// Reads the text exposition strictly: a HELP and a TYPE line before the
// first sample of every family, families not interleaved, every sample line
// NAME{LABELS} VALUE.
std::multimap<std::string, Sample> ParseExposition(const std::string& text) {
  // A multimap, because a family has several samples under one name: one for each door, or for
  // each state or result of a door.
  std::multimap<std::string, Sample> out;
  std::istringstream in(text);
  // family is the name from the latest HELP line, typed the one from the latest TYPE line.
  // Comparing them enforces the order HELP, TYPE, samples.
  std::string line, family, typed;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string hash, kind, name, type;
    if (line.rfind("# HELP ", 0) == 0) {
      words >> hash >> kind >> name;
      EXPECT_TRUE(IsName(name)) << line;
      // This also catches interleaving: a family resumed later would need a second HELP line,
      // which fails here, and without one its samples fail the comparison with typed.
      EXPECT_TRUE(seen.insert(name).second) << "family twice: " << name;
      family = name;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      words >> hash >> kind >> name >> type;
      EXPECT_EQ(name, family) << line;
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      typed = name;
    } else {
      Sample s;
      if (!ParseSample(line, name, s)) {
        // A bad line is recorded and skipped, so the remaining lines are still checked. The fatal
        // ASSERT macros cannot be used in a function that returns a value.
        ADD_FAILURE() << "not exposition text: " << line;
        continue;
      }
      // If a new family has HELP but no TYPE, typed still names the family before it and the
      // mismatch shows here.
      EXPECT_EQ(name, typed) << "sample outside its family: " << line;
      out.emplace(name, s);
    }
  }
  return out;
}

// Finds the first sample of a family for one door, narrowed by one more label when the family has
// several per door, such as state or result. A missing sample fails the test instead of passing as
// a zero.
double Value(const std::multimap<std::string, Sample>& samples, const std::string& name, const std::string& data_id,
             const std::string& extra_label = "", const std::string& extra_value = "") {
  for (auto it = samples.lower_bound(name); it != samples.upper_bound(name); ++it) {
    const auto& l = it->second.labels;
    if (l.at("data_id") != data_id) continue;
    // The count check comes first because at() throws on a label the sample does not have.
    if (!extra_label.empty() && (l.count(extra_label) == 0 || l.at(extra_label) != extra_value)) continue;
    return it->second.value;
  }
  ADD_FAILURE() << "no sample " << name << " for " << data_id << " " << extra_label;
  // The test has already failed by now; -1 is also a value none of the callers expect.
  return -1;
}

TEST(RunnerMetrics, TheExpositionParsesWithNamesLabelsAndValues) {
  // The raw text is kept beside the parsed samples: Value reports a missing sample as a failure,
  // so absence has to be checked by searching the text.
  const std::string text = qelhost::MetricsText(TwoDoorStatus());
  const auto samples = ParseExposition(text);
  for (const auto& entry : samples) {
    EXPECT_EQ(entry.first.rfind("qelhost_", 0), 0u);
    EXPECT_TRUE(entry.second.labels.count("data_id")) << entry.first;
    EXPECT_TRUE(entry.second.labels.count("port")) << entry.first;
  }
  EXPECT_EQ(Value(samples, "qelhost_polls_total", "17"), 120);
  EXPECT_EQ(Value(samples, "qelhost_replies_total", "17"), 117);
  EXPECT_EQ(Value(samples, "qelhost_reply_timeouts_total", "18"), 5);
  EXPECT_EQ(Value(samples, "qelhost_garbled_replies_total", "17"), 1);
  EXPECT_EQ(Value(samples, "qelhost_readouts_total", "17"), 2);
  EXPECT_EQ(Value(samples, "qelhost_clock_settings_total", "17"), 1);
  EXPECT_EQ(Value(samples, "qelhost_poll_misses", "18"), 5);
  EXPECT_EQ(Value(samples, "qelhost_last_reply_timestamp_seconds", "17"), 1709647629);
  EXPECT_EQ(Value(samples, "qelhost_stale_since_timestamp_seconds", "18"), 1709647200);
  EXPECT_EQ(Value(samples, "qelhost_control_requests_total", "17", "result", "-1"), 1);
  EXPECT_EQ(Value(samples, "qelhost_control_requests_total", "17", "result", "0"), 4);
  // The link state is spread over one sample per state name: 1 for the state the door is in, 0 for
  // another. Door 17 is online, so its offline sample exists and is 0.
  EXPECT_EQ(Value(samples, "qelhost_link_state", "17", "state", "online"), 1);
  EXPECT_EQ(Value(samples, "qelhost_link_state", "17", "state", "offline"), 0);
  EXPECT_EQ(Value(samples, "qelhost_link_state", "18", "state", "offline"), 1);
  EXPECT_EQ(Value(samples, "qelhost_records_refused_total", "17"), 2);
  EXPECT_EQ(Value(samples, "qelhost_door_state", "17"), 1);
  // What a door does not have is left out, not shown as 0.
  EXPECT_EQ(text.find("qelhost_last_reply_timestamp_seconds{data_id=\"18\""), std::string::npos);
  EXPECT_EQ(Value(samples, "qelhost_records_stored_total", "17"), 40);
  EXPECT_EQ(Value(samples, "qelhost_door_events_stored_total", "17"), 6);
  EXPECT_EQ(Value(samples, "qelhost_failed_saves_total", "17"), 3);
  EXPECT_EQ(Value(samples, "qelhost_last_stored_event_timestamp_seconds", "17"), 1709647625);
  // The search string stops after the data_id value, so it relies on data_id being the first label
  // written.
  EXPECT_EQ(text.find("qelhost_records_stored_total{data_id=\"18\""), std::string::npos);
  EXPECT_EQ(text.find("qelhost_door_state{data_id=\"18\""), std::string::npos);
  // The port's quote and backslash are escaped inside its label.
  EXPECT_NE(text.find(R"(port="/tmp/odd \"port\"\\")"), std::string::npos) << text;
}

// A time past January 2038 keeps its seconds in the status and the metrics:
// the times are taken through the host's clock, never through a 32-bit
// time_t (32-bit ARM's C++ library has one).
TEST(RunnerMetrics, TimesPast2038KeepTheirSeconds) {
  const char* old_tz = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer getenv returned. The pointer is
  // later used just to tell whether TZ was set at all, which the copy cannot show for an empty
  // value.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  const boost::posix_time::ptime t = boost::posix_time::time_from_string("2040-03-05 14:07:09");
  qelhost::RunnerStatus status = TwoDoorStatus();
  {
    // LinkTime::Now() must run while the pin is alive, as the expected 2040 time comes from t. UTC
    // was set before this so that the wall-clock text and the Unix seconds can both be fixed
    // numbers.
    ClockPin pin(&t);
    LinkFigures f;
    f.state = LinkState::kOnline;
    f.last_reply = LinkTime::Now();
    status.devices[0].link = f;
  }
  // The zone is process-wide, so it is put back before anything is checked. The JSON and metrics
  // are made after this, so text and seconds must both come from what the LinkTime stored when it
  // was taken.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  const Json::Value link = qelhost::LinkJson(status.devices[0].link);
  EXPECT_EQ(link["last_reply"].asString(), "2040-03-05 14:07:09");
  // The largest signed 32-bit time is 2147483647. Cut to 32 bits, 2214569229 would turn into
  // -2080398067.
  EXPECT_EQ(link["last_reply_unix"].asInt64(), 2214569229);
  const std::string text = qelhost::MetricsText(status);
  // The closing newline in the search makes sure that the number ends there, with no exponent or
  // fraction after the digits.
  EXPECT_NE(text.find("qelhost_last_reply_timestamp_seconds{data_id=\"17\",port=\"/dev/ttyUSB0\"} 2214569229\n"),
            std::string::npos)
      << text;
}

// The uplink's families follow the devices', each one sample without
// labels; without an uplink there are none.
TEST(RunnerMetrics, UplinkFamiliesFollowTheDevicesWhenAnUplinkRuns) {
  qelhost::RunnerStatus status = TwoDoorStatus();
  EXPECT_EQ(qelhost::MetricsText(status).find("qelhost_uplink_"), std::string::npos);
  uplink::UplinkFigures f;
  f.connected = true;
  f.acked_id = 1042;
  // Fits the other figures: 1045 published less 1042 acknowledged leaves 3.
  f.backlog = 3;
  f.lag_s = 0.25;
  f.published = 1045;
  f.acknowledged = 1042;
  f.connects = 2;
  status.uplink = f;
  const std::string text = qelhost::MetricsText(status);
  // The literal fixes names, HELP wording, types, order and number format together, so rewording a
  // HELP text in the code needs the same change here.
  const std::string uplink =
      "# HELP qelhost_uplink_connected Whether the uplink is connected to its broker (1) or not (0).\n"
      "# TYPE qelhost_uplink_connected gauge\n"
      "qelhost_uplink_connected 1\n"
      "# HELP qelhost_uplink_acked_event_id Every event up to this id has been acknowledged by the broker.\n"
      "# TYPE qelhost_uplink_acked_event_id gauge\n"
      "qelhost_uplink_acked_event_id 1042\n"
      "# HELP qelhost_uplink_backlog_events Events stored and not yet acknowledged by the broker.\n"
      "# TYPE qelhost_uplink_backlog_events gauge\n"
      "qelhost_uplink_backlog_events 3\n"
      "# HELP qelhost_uplink_lag_seconds How long the oldest event not yet acknowledged has waited.\n"
      "# TYPE qelhost_uplink_lag_seconds gauge\n"
      "qelhost_uplink_lag_seconds 0.25\n"
      "# HELP qelhost_uplink_published_total Event messages handed to the MQTT client.\n"
      "# TYPE qelhost_uplink_published_total counter\n"
      "qelhost_uplink_published_total 1045\n"
      "# HELP qelhost_uplink_acknowledged_total Event messages the broker acknowledged.\n"
      "# TYPE qelhost_uplink_acknowledged_total counter\n"
      "qelhost_uplink_acknowledged_total 1042\n"
      "# HELP qelhost_uplink_connects_total Connections to the broker made.\n"
      "# TYPE qelhost_uplink_connects_total counter\n"
      "qelhost_uplink_connects_total 2\n";
  // Fatal on purpose: with a shorter text the unsigned subtraction below would wrap to a huge
  // offset and substr would throw.
  ASSERT_GE(text.size(), uplink.size());
  EXPECT_EQ(text.substr(text.size() - uplink.size()), uplink);
  // What precedes the uplink's families must equal the output without an uplink, so adding one
  // changes nothing in the device part.
  EXPECT_EQ(text.substr(0, text.size() - uplink.size()), qelhost::MetricsText(TwoDoorStatus()));
}

// A door with card lists has its two card families, by data id; a device
// without (door 18 here) has no sample, and the status JSON says the same.
TEST(RunnerMetrics, CardFamiliesComeOnlyForDoorsWithCardLists) {
  qelhost::RunnerStatus status = TwoDoorStatus();
  qelhost::DoorCardSummary cards;
  cards.data_id = 17;
  cards.pending = 3;
  cards.last_sync_result = "failed";
  cards.last_sync_ended = "2024-03-05 14:07:00";
  status.devices[0].cards = cards;
  const std::string text = qelhost::MetricsText(status);
  EXPECT_THAT(text,
              ::testing::HasSubstr(
                  "# HELP qelhost_card_changes_pending Card changes the door's controller has not acknowledged "
                  "yet.\n# TYPE qelhost_card_changes_pending gauge\nqelhost_card_changes_pending{data_id=\"17\"} 3\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("qelhost_card_sync_last_failed{data_id=\"17\"} 1\n"));
  // The brace right after the value makes this search specific to the card families, whose one
  // label is data_id. Door 18's other samples go on with a port label and do not match.
  EXPECT_EQ(text.find("{data_id=\"18\"}"), std::string::npos);
  // The same status is changed in place: the failed flag must drop from 1 to 0, and the JSON
  // checks further down expect "done".
  status.devices[0].cards->last_sync_result = "done";
  EXPECT_THAT(qelhost::MetricsText(status), ::testing::HasSubstr("qelhost_card_sync_last_failed{data_id=\"17\"} 0\n"));
  // Without card lists anywhere, the families are left out.
  EXPECT_EQ(qelhost::MetricsText(TwoDoorStatus()).find("qelhost_card_"), std::string::npos);

  const Json::Value json = qelhost::StatusJson(status);
  EXPECT_EQ(json["devices"][0]["cards"]["pending"].asUInt(), 3u);
  EXPECT_EQ(json["devices"][0]["cards"]["last_sync_result"].asString(), "done");
  EXPECT_EQ(json["devices"][0]["cards"]["last_sync_ended"].asString(), "2024-03-05 14:07:00");
  // The member is absent, not null, so a reader can tell a door without card lists by isMember.
  EXPECT_FALSE(json["devices"][1].isMember("cards"));
}

// A whole number is written as an integer whatever its type, true and false
// as 1 and 0, any other number in its shortest form.
TEST(RunnerMetrics, NumbersAreWrittenAsTheStatusJsonWritesThem) {
  // 18446744073709551615 is the largest unsigned 64-bit number and would be rounded if it passed
  // through a double. 0.1 must not come out as 0.10000000000000001, and 1e300, too large for an
  // integer type, keeps its exponent.
  const struct {
    Json::Value value;
    const char* text;
  } cases[] = {
      {Json::Value(true), "1"},       {Json::Value(false), "0"},
      {Json::Value(3.0), "3"},        {Json::Value(-2.0), "-2"},
      {Json::Value(12.5), "12.5"},    {Json::Value(0.1), "0.1"},
      {Json::Value(-7), "-7"},        {Json::Value(Json::UInt64(18446744073709551615u)), "18446744073709551615"},
      {Json::Value(1e300), "1e+300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qelhost::PrometheusNumber(c.value), c.text) << c.text;
    // The overload taking a double is compared for real values alone, since converting the largest
    // integer to double would already change it.
    if (c.value.type() == Json::realValue) {
      EXPECT_EQ(qelhost::PrometheusNumber(c.value.asDouble()), c.text) << c.text;
    }
  }
}

TEST(RunnerMetrics, StatusTableHasOneAlignedRowPerDevice) {
  qelhost::RunnerStatus status = TwoDoorStatus();
  qelhost::DoorCardSummary cards;
  cards.pending = 3;
  cards.last_sync_result = "failed";
  cards.last_sync_ended = "2024-03-05 14:07:00";
  status.devices[0].cards = cards;
  // The table is built from the JSON of the status reply, not from the structs, so this covers the
  // JSON field names as well.
  const std::string table = qelhost::StatusTable(qelhost::StatusJson(status)["devices"]);
  std::istringstream in(table);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One header and two rows. It is fatal because the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u) << table;
  // MatchesRegex must match the whole line, so an extra column or trailing blanks fail, while " +"
  // leaves the column widths free.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("DATA ID +PORT +OPEN +ADDRESS +DOOR +POLL +LINK +LAST REPLY +"
                                                "STALE SINCE +STORE ERROR +REFUSED +WAITING +RECORDS +DOOR EVENTS +"
                                                "FAILED SAVES +LAST STORED +CLOCK +CARDS PENDING +LAST CARD SYNC"));
  // Raw values become words here: door_state 1 reads "open", clock_ok false reads "held back", and
  // the last card sync joins its result and its end time in one cell.
  EXPECT_THAT(lines[1],
              ::testing::MatchesRegex("17 +/dev/ttyUSB0 +yes +5 +open +0 +online +2024-03-05 14:07:09 +- +"
                                      "database is locked +2 +0 +40 +6 +3 +2024-03-05 14:07:05 +held back +3 +"
                                      "failed 2024-03-05 14:07:00"));
  // The port is matched loosely because of its quotes and backslash. The ten dashes at the end are
  // the store, clock and card columns, for which this door has no data.
  EXPECT_THAT(lines[2], ::testing::MatchesRegex(
                            "18 +.* +no +6 +- +- +offline +- +2024-03-05 14:00:00 +- +- +- +- +- +- +- +- +- +-"));
  // Columns line up: every row's link state starts where the header's does.
  const std::size_t link = lines[0].find("LINK");
  EXPECT_EQ(lines[1].find("online"), link);
  EXPECT_EQ(lines[2].find("offline"), link);
}

// The runner's verdict on its clock: in the status reply always, below the
// table only while the clock is suspect.
TEST(RunnerMetrics, ASuspectUnitClockIsSaidBelowTheTable) {
  qelhost::RunnerStatus status = TwoDoorStatus();
  Json::Value json = qelhost::StatusJson(status);
  EXPECT_TRUE(json["unit_clock"]["trusted"].asBool());
  EXPECT_EQ(qelhost::UnitClockLine(json["unit_clock"]), "");
  // A null value stands for a reply without the unit_clock member, which must print nothing rather
  // than a warning.
  EXPECT_EQ(qelhost::UnitClockLine(Json::Value()), "");
  status.unit_clock.trusted = false;
  status.unit_clock.basis = "stored events";
  // The reason is copied word for word into the printed line, whereas the basis is checked in the
  // JSON alone.
  status.unit_clock.reason = "the local time is 1826 days past the newest stored event";
  json = qelhost::StatusJson(status);
  EXPECT_EQ(json["unit_clock"]["basis"].asString(), "stored events");
  EXPECT_EQ(qelhost::UnitClockLine(json["unit_clock"]),
            "unit clock suspect: the local time is 1826 days past the newest stored event; no controller clock is "
            "set and no event ages until it is synchronised or clock_confirmed is set\n");
}

}  // namespace

// With network commands their requests are counted by what became of them,
// and the status JSON and `ctl status` line carry the same figures with the
// unit's key; without them there is neither.
TEST(RunnerMetrics, NetworkCommandsAreCountedByOutcomeWhenTheyRun) {
  qelhost::RunnerStatus status = TwoDoorStatus();
  EXPECT_EQ(qelhost::MetricsText(status).find("qelhost_remote_"), std::string::npos);
  EXPECT_FALSE(qelhost::StatusJson(status).isMember("commands"));
  remote::RemoteStatus commands;
  // The outcomes add up to the requests received: 9 accepted, 2 refused and 1 dropped make 12.
  commands.figures.received = 12;
  commands.figures.accepted = 9;
  commands.figures.refused = 2;
  commands.figures.dropped = 1;
  commands.unit_key = "3f2a90c1d4e5b6a7";
  status.commands = commands;
  EXPECT_THAT(qelhost::MetricsText(status),
              ::testing::HasSubstr("# TYPE qelhost_remote_requests_total counter\n"
                                   "qelhost_remote_requests_total{outcome=\"accepted\"} 9\n"
                                   "qelhost_remote_requests_total{outcome=\"refused\"} 2\n"
                                   "qelhost_remote_requests_total{outcome=\"dropped\"} 1\n"));
  const Json::Value json = qelhost::StatusJson(status)["commands"];
  EXPECT_EQ(json["received"].asUInt64(), 12u);
  // The refusal text is separate from the refused count: it is null here although 2 were refused,
  // and the line then ends after the unit key.
  EXPECT_TRUE(json["last_refusal"].isNull());
  EXPECT_EQ(remote::RemoteStatusLine(json),
            "commands: 12 received, 9 accepted, 2 refused, 1 dropped, unit key 3f2a90c1d4e5b6a7\n");
  // With a text set, the line gains a "last refusal" part. The JSON has to be built again, since
  // the one above was made before this change.
  status.commands->figures.last_refusal = "central-1: bad_signature: the signature does not verify";
  EXPECT_EQ(remote::RemoteStatusLine(qelhost::StatusJson(status)["commands"]),
            "commands: 12 received, 9 accepted, 2 refused, 1 dropped, unit key 3f2a90c1d4e5b6a7; last refusal: "
            "central-1: bad_signature: the signature does not verify\n");
}
