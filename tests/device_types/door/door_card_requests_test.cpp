// The door's card requests as the host builds them, fed to a real door
// device: the host's texts must be what the device reads, byte for byte.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_types/door/door_card_requests.h"
#include "device_types/door/door_type.h"
#include "tests/support/control_request.h"
#include "tests/support/door_rig.h"
#include "tests/support/hex_text.h"
#include "tests/support/recording_line.h"

namespace {

using qelhost::CardEntry;
using qelhost::CardFinding;
using qelhost::DeviceRequest;
using qelhost::RequestOutcome;

const qelhost::CardRequests& Cards() { return qelhost::DoorCardRequests(); }

// The device gets the code and input text just as the request holds them, so a test sees what
// those two alone make it do.
ControlReply Send(DoorRig& rig, const DeviceRequest& request) {
  return Control(*rig.device, request.code, request.input);
}

// The card block an addition ended with, after `card` was checked.
std::vector<unsigned char> SentAddBlock(CardEntry card, bool truncate = false) {
  // Check rewrites its argument, so this by-value card has to be the one given to Add afterwards:
  // by then a month name has become digits and a long number has been cut. Warnings are let
  // through; an error fails the test here but does not stop it.
  for (const CardFinding& f : Cards().Check(card, truncate)) EXPECT_TRUE(f.warning) << f.field << ": " << f.message;
  DoorRig rig;
  EXPECT_EQ(Send(rig, Cards().Add(card)).result, 0);
  const std::vector<RecordingLine::Event> events = rig.line->Events();
  // An addition ends with the write of its card block. If the last event is something else, or
  // nothing was recorded, the empty vector makes the callers' size assertion stop them before they
  // look at a byte.
  if (events.empty() || events.back().kind != RecordingLine::Event::Kind::kWrite) return {};
  return events.back().bytes;
}

// Bytes past the end are left out rather than read, so a block that is too short gives a shorter
// text and a plain mismatch.
std::string BlockHex(const std::vector<unsigned char>& block, std::size_t from, std::size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = from; i < from + count && i < block.size(); ++i) {
    text += kDigits[block[i] >> 4];
    text += kDigits[block[i] & 0xF];
  }
  return text;
}

// Joins the fields of one kind, errors or warnings, with commas in the order Check gave them, so
// one string compares both which fields were found and their order. No findings of that kind give
// an empty string.
std::string Fields(const std::vector<CardFinding>& findings, bool warnings) {
  std::string text;
  for (const CardFinding& f : findings)
    if (f.warning == warnings) text += (text.empty() ? "" : ",") + f.field;
  return text;
}

}  // namespace

// Compares addresses, not contents: the type has to hand out the very object the tests here use.
TEST(DoorCardRequests, TheDoorTypeGivesThem) { EXPECT_EQ(qelhost::DoorDeviceType().Cards(), &Cards()); }

TEST(DoorCardRequests, EachRequestPutsTheDesignedBytesOnTheLine) {
  const struct {
    const char* name;
    DeviceRequest request;
    // In a transcript P is a pause in milliseconds and W a write, with its parity before the
    // colon: W3 is the address byte under mark parity, W4 data under space parity. The card id
    // 1234567 (0x12D687) changes byte order between requests: the addition sends 00 12 D6 87, the
    // deletion 87 D6 12 00.
    std::string on_line;
  } cases[] = {
      {"addition", Cards().Add({1234567, "0012345678", "2025-06-30"}),
       "P150 W3:05 P150 W4:09A84144444C535400A2 P150 W4:" +
           Packed(
               "55 00 12 D6 87 00 00 00 00 00 30 30 31 32 33 34 35 36 37 38 00 00 00 00 00 00 00 00 00 99 E6 61 00")},
      {"deletion", Cards().Delete(1234567),
       "W3:05 P150 W4:" + Packed("09 A9 44 45 4C 4C 53 54 00 AF") + " P150 W4:87D6120043"},
      {"door opening", Cards().OpenDoor(), "W3:05 P150 W4:09B14F50444F4F5200B8 P150 W4:0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoorRig rig;
    EXPECT_EQ(Send(rig, c.request).result, 0);
    EXPECT_EQ(rig.line->Transcript(), c.on_line);
  }
}

TEST(DoorCardRequests, AnAdditionCostsWhatTheDeviceSpendsOnIt) {
  DoorRig rig;
  ASSERT_EQ(Send(rig, Cards().Add({1234567, "0012345678", "2025-06-30"})).result, 0);
  int paused_ms = 0;
  for (const RecordingLine::Event& e : rig.line->Events())
    if (e.kind == RecordingLine::Event::Kind::kPause) paused_ms += e.ms;
  // The recorded traffic is held against the figures, then the figures against fixed numbers: 1
  // address byte, 10 of the command and 33 of the card block make 44, and three pauses of 150 ms
  // make 450. A change to what the device sends or waits has to be followed in the figures.
  EXPECT_EQ(rig.line->Bytes().size(), Cards().AddRequestBytes());
  EXPECT_EQ(paused_ms, Cards().AddRequestPausesMs());
  EXPECT_EQ(Cards().AddRequestBytes(), 44u);
  EXPECT_EQ(Cards().AddRequestPausesMs(), 450);
}

// The report request, right after a request's reply, gives what the device
// judged of it, and Outcome reads that as the sync counts it.
TEST(DoorCardRequests, TheReportAfterTheReplySaysHowTheControllerTookTheRequest) {
  const struct {
    const char* name;
    DeviceRequest request;
    const char* reply;  // empty: none came
    // The first byte alone does not settle it: 26 26 26 is an acknowledgement and 26 15 15 a
    // refusal, while a lone 15 leaves the outcome as unknown as no reply at all.
    RequestOutcome outcome;
  } cases[] = {
      {"addition taken", Cards().Add({5, "1", "2030-01-01"}), "26 26 26", RequestOutcome::kAcknowledged},
      {"addition refused", Cards().Add({5, "1", "2030-01-01"}), "26 15 15", RequestOutcome::kRefused},
      {"addition unanswered", Cards().Add({5, "1", "2030-01-01"}), "", RequestOutcome::kUnknown},
      {"addition garbled", Cards().Add({5, "1", "2030-01-01"}), "15", RequestOutcome::kUnknown},
      {"deletion taken", Cards().Delete(5), "26 26 26", RequestOutcome::kAcknowledged},
      {"deletion refused", Cards().Delete(5), "26 15 15", RequestOutcome::kRefused},
      {"door opened", Cards().OpenDoor(), "26 26 26", RequestOutcome::kAcknowledged},
      {"door opening refused", Cards().OpenDoor(), "41 41 41", RequestOutcome::kRefused},
      {"door opening unanswered", Cards().OpenDoor(), "", RequestOutcome::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoorRig rig;
    ASSERT_EQ(Send(rig, c.request).result, 0);
    // The reply goes in only after the request is out, since it is that request the report judges.
    // An empty text feeds nothing and leaves the request unanswered.
    if (*c.reply) rig.Feed(Hex(c.reply));
    // Drops the request's own bytes, so that whatever the transcript holds below was sent by the
    // report.
    rig.line->Clear();
    const ControlReply report = Send(rig, Cards().Report());
    EXPECT_EQ(report.result, 0);
    ASSERT_EQ(report.written, 4);
    EXPECT_EQ(Cards().Outcome(report.out), c.outcome) << "reported " << report.out;
    EXPECT_EQ(rig.line->Transcript(), "") << "the report sends nothing";
  }
}

TEST(DoorCardRequests, CheckRefusesWhatTheCardBlockCannotHoldAndWarnsOfWhatItChanges) {
  const struct {
    const char* name;
    CardEntry card;
    // With this set, a number over 11 bytes is cut and warned of; without it the same number is an
    // error and stays as it was. The cut does not split a character: 卡号卡号 takes 12 bytes in UTF-8,
    // and as 11 would end inside the fourth character, 9 are kept.
    bool truncate;
    const char* errors;  // fields, in check order
    const char* warnings;
    std::string number;    // as it will be sent
    // A date that passes comes back as YYYY-MM-DD with its zeros filled in, 2025/6/30 as
    // 2025-06-30; a refused one keeps its text.
    const char* end_date;  // written back
  } cases[] = {
      {"plain", {1234567, "0012345678", "2025-06-30"}, false, "", "", "0012345678", "2025-06-30"},
      {"slashes, no leading zero", {1, "1", "2025/6/30"}, false, "", "", "1", "2025-06-30"},
      {"month name", {1, "1", "2025-Jun-30"}, false, "", "", "1", "2025-06-30"},
      {"month name in capitals", {1, "1", "2025-JUN-30"}, false, "", "", "1", "2025-06-30"},
      {"blanks and dots", {1, "1", "2025.06.30"}, false, "", "", "1", "2025-06-30"},
      {"first day the block holds", {0, "", "2000-01-01"}, false, "", "", "", "2000-01-01"},
      {"last day the block holds", {16777215, "12345678901", "2127-12-31"}, false, "", "", "12345678901", "2127-12-31"},
      {"not a day", {1, "1", "2025-02-30"}, false, "end_date", "", "1", "2025-02-30"},
      {"month 13", {1, "1", "2025-13-01"}, false, "end_date", "", "1", "2025-13-01"},
      {"empty date", {1, "1", ""}, false, "end_date", "", "1", ""},
      {"letters", {1, "1", "soon"}, false, "end_date", "", "1", "soon"},
      {"bytes the date library trips on", {1, "1", "2025-\xff-01"}, false, "end_date", "", "1", "2025-\xff-01"},
      {"before 2000", {1, "1", "1999-12-31"}, false, "end_date", "", "1", "1999-12-31"},
      {"after 2127: wraps to 2000", {1, "1", "2128-01-01"}, false, "end_date", "", "1", "2128-01-01"},
      {"above 24 bits", {16777216, "1", "2025-06-30"}, false, "", "card_id", "1", "2025-06-30"},
      {"largest id", {2147483647, "1", "2025-06-30"}, false, "", "card_id", "1", "2025-06-30"},
      {"above 32 bits signed", {2147483648LL, "1", "2025-06-30"}, false, "card_id", "", "1", "2025-06-30"},
      {"negative: the device reads digits only", {-1, "1", "2025-06-30"}, false, "card_id", "", "1", "2025-06-30"},
      {"number too long", {1, "123456789012", "2025-06-30"}, false, "card_number", "", "123456789012", "2025-06-30"},
      {"number too long, cut", {1, "123456789012", "2025-06-30"}, true, "", "card_number", "12345678901", "2025-06-30"},
      {"cut where a character starts", {1, "卡号卡号", "2025-06-30"}, true, "", "card_number", "卡号卡", "2025-06-30"},
      {"zero byte in the number",
       {1,
        std::string("12\0"
                    "34",
                    5),
        "2025-06-30"},
       false,
       "card_number",
       "",
       std::string("12\0"
                   "34",
                   5),
       "2025-06-30"},
      {"every field wrong",
       {-5, "123456789012", "2025-02-30"},
       false,
       "card_id,card_number,end_date",
       "",
       "123456789012",
       "2025-02-30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Check writes into the card it is given and the table is const, so each case works on a copy,
    // whose number and date are compared afterwards.
    CardEntry card = c.card;
    const std::vector<CardFinding> findings = Cards().Check(card, c.truncate);
    EXPECT_EQ(Fields(findings, false), c.errors);
    EXPECT_EQ(Fields(findings, true), c.warnings);
    for (const CardFinding& f : findings) EXPECT_FALSE(f.message.empty());
    EXPECT_EQ(card.number, c.number);
    EXPECT_EQ(card.end_date, c.end_date);
  }
}

TEST(DoorCardRequests, FindingsSayWhatIsWrongAndWhatIsAllowed) {
  CardEntry card{-5, "123456789012", "2025-02-30"};
  const std::vector<CardFinding> findings = Cards().Check(card, false);
  // Asserted, because the lines below index the findings by position: card id, number, date.
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0].message, "-5 is outside the card ids the controller takes; write 0..2147483647");
  EXPECT_EQ(findings[1].message, "\"123456789012\" is 12 bytes; the card block holds 11 at most (truncating cuts it)");
  EXPECT_EQ(findings[2].message, "2025-02-30 is not a date; write YYYY-MM-DD");

  // The id is only warned of, as it still fits the block; its low 24 bits are 20000000 - 16777216
  // = 3222784. The date is quoted as it was written, without added zeros.
  CardEntry late{20000000, "1", "2128-1-1"};
  const std::vector<CardFinding> more = Cards().Check(late, false);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].message,
            "20000000 is above 16777215: a swipe record carries 24 bits, so this card's swipes "
            "show card 3222784");
  EXPECT_EQ(more[1].message,
            "2128-1-1 is outside 2000-01-01..2127-12-31 (the card block keeps the year in 7 "
            "bits from 2000)");
}

// What Check lets through, the device sends as the card block the design
// gives: the date in whatever form it came, a cut number, the range's ends.
TEST(DoorCardRequests, ACheckedCardReachesTheControllerAsWritten) {
  const struct {
    const char* name;
    CardEntry card;
    bool truncate;
    // A shorter number is filled up with zero bytes, so ten digits end in 00, while eleven take
    // the whole field.
    std::string number_field;  // bytes 10..20
    // Byte 29 holds the year from 2000 in its low 7 bits and the day's fifth bit on top; byte 30
    // holds the day's low four bits, then the month. For 2025-06-30 the day is 16 + 14, so byte 29
    // is 0x80 + 25 = 0x99 and byte 30 is 0xE6.
    std::string date_bytes;    // bytes 29, 30
  } cases[] = {
      {"month name", {1234567, "0012345678", "2025-Jun-30"}, false, "3030313233343536373800", "99E6"},
      {"slashes", {1234567, "0012345678", "2024/2/9"}, false, "3030313233343536373800", "1892"},
      {"day 31 of December", {1, "0012345678", "2030-12-31"}, false, "3030313233343536373800", "9EFC"},
      {"cut to eleven bytes, no zero", {1, "123456789012", "2025-06-30"}, true, "3132333435363738393031", "99E6"},
      {"first year", {1, "", "2000-01-01"}, false, "0000000000000000000000", "0011"},
      {"last year", {1, "", "2127-12-31"}, false, "0000000000000000000000", "FFFC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> block = SentAddBlock(c.card, c.truncate);
    ASSERT_EQ(block.size(), 33u);
    EXPECT_EQ(BlockHex(block, 10, 11), c.number_field);
    EXPECT_EQ(BlockHex(block, 29, 2), c.date_bytes);
  }
  // The largest id the check lets through, most significant byte first.
  const std::vector<unsigned char> block = SentAddBlock({2147483647, "1", "2025-06-30"});
  ASSERT_EQ(block.size(), 33u);
  // The 24-bit limit Check warns of concerns swipes; the block itself carries all four bytes of
  // the id.
  EXPECT_EQ(BlockHex(block, 1, 4), "7FFFFFFF");
}
