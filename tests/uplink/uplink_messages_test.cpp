// An event's JSON: the MQTT payload as docs/uplink.md shows it, and one
// vocabulary with `qelhost events --format json|jsonl`.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "cli/event_printers.h"
#include "device_types/door/event_table.h"
#include "host/compact_json.h"
#include "uplink/uplink_messages.h"

namespace {

// Checks one sample door event in two renderings: the compact uplink payload and the output of the
// row printers. The first test pins exact bytes. The second also pins one printed line, then
// parses printer output and compares it with the payload as JSON values, so spacing and key order
// no longer matter. Every case starts from a fresh copy of the sample, so changing its values
// means changing the expected strings too.
qelhost::StoredEvent Swipe() {
  qelhost::StoredEvent e;
  e.id = 1042;
  e.data_id = 17;
  e.EventTime = "2024-03-05 14:07:00";
  e.ReaderChannel = 5;
  e.EventType = 1;
  e.CardNo = "1234567";
  e.Reason = "正常打卡";
  return e;
}

// A syntax error is recorded as a test failure but does not stop the caller, which carries on with
// whatever value came back.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << ": " << errors;
  return value;
}

TEST(UplinkMessages, AnEventIsEveryColumnUnderItsOwnNameAndTheSite) {
  // The sample of docs/uplink.md, byte for byte.
  EXPECT_EQ(CompactJson(uplink::EventJson(Swipe(), "north-7")),
            R"({"CardNo":"1234567","EventTime":"2024-03-05 14:07:00","EventType":1,"ReaderChannel":5,)"
            R"("Reason":"正常打卡","data_id":17,"id":1042,"site":"north-7"})");
  qelhost::StoredEvent timeless = Swipe();
  timeless.EventTime.reset();
  timeless.CardNo.clear();
  timeless.ReaderChannel = -56;
  const Json::Value j = uplink::EventJson(timeless, "north-7");
  // On a const value a missing key also reads as null; the member count in the next test shows
  // that the key stays when the time is unset.
  EXPECT_TRUE(j["EventTime"].isNull());
  EXPECT_EQ(j["CardNo"].asString(), "");
  EXPECT_EQ(j["ReaderChannel"].asInt(), -56);
}

TEST(UplinkMessages, ThePayloadAndTheEventsCommandSayEveryFieldAlike) {
  // The line of docs/events.md.
  std::ostringstream line;
  std::unique_ptr<qelhost::EventPrinter> jsonl = qelhost::MakeEventPrinter("jsonl", line);
  jsonl->Row(Swipe());
  jsonl->Finish();
  EXPECT_EQ(line.str(),
            R"({"id": 1042, "data_id": 17, "EventTime": "2024-03-05 14:07:00", "ReaderChannel": 5, "EventType": 1, )"
            R"("CardNo": "1234567", "Reason": "正常打卡"})"
            "\n");
  for (const char* format : {"json", "jsonl"}) {
    SCOPED_TRACE(format);
    for (const bool timeless : {false, true}) {
      qelhost::StoredEvent e = Swipe();
      if (timeless) e.EventTime.reset();
      std::ostringstream out;
      std::unique_ptr<qelhost::EventPrinter> printer = qelhost::MakeEventPrinter(format, out);
      printer->Row(e);
      printer->Finish();
      Json::Value printed = Parse(out.str());
      // One format wraps its rows in an array and the other does not, so both are brought down to
      // the single object.
      if (printed.isArray()) printed = printed[0];
      Json::Value payload = uplink::EventJson(e, "north-7");
      EXPECT_EQ(payload["site"].asString(), "north-7");
      // The payload is the printed object and the site.
      payload.removeMember("site");
      // JSON equality compares types as well as contents, so an id rendered as text on one side
      // would fail here.
      EXPECT_EQ(printed, payload) << out.str();
      EXPECT_EQ(printed.getMemberNames().size(), qelhost::kEventColumns.size());
    }
  }
}

}  // namespace
