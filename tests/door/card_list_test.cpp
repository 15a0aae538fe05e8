#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/control_request.h"
#include "tests/support/door_rig.h"
#include "tests/support/recording_line.h"

namespace {

const std::string kAddlstFrame = Packed("09 A8 41 44 44 4C 53 54 00 A2");
const std::string kDellstFrame = Packed("09 A9 44 45 4C 4C 53 54 00 AF");

std::string Card(const std::string& id, const std::string& number, const std::string& end_date) {
  return "{\"" + id + "\":{\"CardNumber\":\"" + number + "\",\"EndDate\":\"" + end_date + "\"}}";
}

// The last write on the line: the card block of a request.
std::vector<unsigned char> LastWrite(const RecordingLine& line) {
  const std::vector<RecordingLine::Event> events = line.Events();
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->kind == RecordingLine::Event::Kind::kWrite) return it->bytes;
  return {};
}

std::vector<unsigned char> Slice(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t count) {
  if (bytes.size() < from + count) return {};
  return std::vector<unsigned char>(bytes.begin() + from, bytes.begin() + from + count);
}

// Sends a valid card request and returns the card block it ended with.
std::vector<unsigned char> SentBlock(int code, const std::string& request) {
  DoorRig rig;
  EXPECT_EQ(Control(*rig.device, code, request).result, 0);
  const std::vector<unsigned char> block = LastWrite(*rig.line);
  EXPECT_EQ(block.size(), code == kAddCard ? 33u : 5u);
  return block;
}

std::vector<unsigned char> AddedBlock(const std::string& request) { return SentBlock(kAddCard, request); }
std::vector<unsigned char> DeletedBlock(const std::string& request) { return SentBlock(kDeleteCard, request); }

}  // namespace

TEST(CardAddition, SendsPauseAddressFrameAndCardBlock) {
  DoorRig rig;
  Disturb(*rig.device);
  DoorMembers expected = Members(*rig.device);
  const ControlReply reply = Control(*rig.device, kAddCard, Card("1234567", "0012345678", "2025-06-30"));
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.written, kUntouchedWritten);
  EXPECT_EQ(reply.out, kUntouchedOut);
  // Only an addition opens with a pause; no pause after the card block.
  EXPECT_EQ(rig.line->Transcript(), "P150 W3:05 P150 W4:" + kAddlstFrame + " P150 W4:" +
                                        Packed("55 00 12 D6 87 00 00 00 00 00 30 30 31 32 33 34 35 36 37 38 00 00 "
                                               "00 00 00 00 00 00 00 99 E6 61 00"));
  expected.state = reply_state::kCardListAck;
  expected.ctrl_pending = 1;
  expected.ctrl_result = ctrl_result::kNone;
  const std::vector<unsigned char> frame = Hex("09 A8 41 44 44 4C 53 54 00 A2");
  std::copy(frame.begin(), frame.end(), expected.tx_head.begin());
  EXPECT_EQ(Members(*rig.device), expected) << "rx_len_ is left alone";
}

TEST(CardDeletion, SendsAddressFrameAndCardIdLeastSignificantByteFirst) {
  DoorRig rig;
  Disturb(*rig.device);
  DoorMembers expected = Members(*rig.device);
  // The member's value is not read, whatever its kind.
  const ControlReply reply = Control(*rig.device, kDeleteCard, R"({"1234567":[1,{"x":2}]})");
  EXPECT_EQ(reply.result, 0);
  EXPECT_EQ(reply.written, kUntouchedWritten);
  EXPECT_EQ(reply.out, kUntouchedOut);
  EXPECT_EQ(rig.line->Transcript(), "W3:05 P150 W4:" + kDellstFrame + " P150 W4:87D6120043");
  expected.state = reply_state::kCardListAck;
  expected.ctrl_pending = 1;
  expected.ctrl_result = ctrl_result::kNone;
  const std::vector<unsigned char> frame = Hex("09 A9 44 45 4C 4C 53 54 00 AF");
  std::copy(frame.begin(), frame.end(), expected.tx_head.begin());
  EXPECT_EQ(Members(*rig.device), expected);
}

// Bytes 29 and 30: 7-bit year from 2000 with the day's top bit above it, the
// day's low nibble over the month. Byte 31 checks bytes 0-30; byte 32 is the
// check over 0-31, always 0.
TEST(CardAddition, PacksTheExpiryDate) {
  struct Case {
    const char* end_date;
    unsigned char b29;
    unsigned char b30;
  };
  const std::vector<Case> cases = {
      {"2025-06-30", 0x99, 0xE6},
      {"2024-02-09", 0x18, 0x92},
      {"2030-12-31", 0x9E, 0xFC},
      {"2025-06-15", 0x19, 0xF6},  // day 15: top bit clear, nibble F
      {"2025-06-16", 0x99, 0x06},  // day 16: top bit set, nibble 0
      {"2025-06-01", 0x19, 0x16},
      {"2000-01-01", 0x00, 0x11},  // first year the field holds
      {"2127-12-31", 0xFF, 0xFC},  // last year the field holds
      {"2024-02-29", 0x98, 0xD2},
      // from_string: month names in any case, and its separators.
      {"2025-Jun-30", 0x99, 0xE6},
      {"2025-JUN-30", 0x99, 0xE6},
      {"2025-june-30", 0x99, 0xE6},
      {"2025-JUNE-30", 0x99, 0xE6},
      {"2025/06/30", 0x99, 0xE6},
      {"2025.6.30", 0x99, 0xE6},
      {"2025 06 30", 0x99, 0xE6},
      {"2025,06,30", 0x99, 0xE6},
      {"2025-06-30-12", 0x99, 0xE6},  // fields past the day are not read
      {"2025-06-30 \xFF!", 0x99, 0xE6},
      {"+2025-06-+30", 0x99, 0xE6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end_date);
    const std::vector<unsigned char> block = AddedBlock(Card("1", "", c.end_date));
    if (block.size() != 33) continue;  // already reported
    EXPECT_EQ(block[29], c.b29);
    EXPECT_EQ(block[30], c.b30);
    unsigned char check = 0;
    for (int i = 0; i < 31; ++i) check ^= block[i];
    EXPECT_EQ(block[31], check);
    EXPECT_EQ(block[32], 0x00);
  }
}

TEST(CardAddition, CopiesAtMostElevenBytesOfTheCardNumber) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<unsigned char> field;  // bytes 10 to 20
  };
  const std::vector<Case> cases = {
      {"shorter, zero filled", Card("1", "AB", "2025-06-30"), Hex("41 42 00 00 00 00 00 00 00 00 00")},
      {"exactly eleven", Card("1", "12345678901", "2025-06-30"), Hex("31 32 33 34 35 36 37 38 39 30 31")},
      {"twelve cut to eleven, no terminator", Card("1", "123456789012", "2025-06-30"),
       Hex("31 32 33 34 35 36 37 38 39 30 31")},
      {"empty", Card("1", "", "2025-06-30"), Hex("00 00 00 00 00 00 00 00 00 00 00")},
      {"missing", R"({"1":{"EndDate":"2025-06-30"}})", Hex("00 00 00 00 00 00 00 00 00 00 00")},
      {"null", R"({"1":{"CardNumber":null,"EndDate":"2025-06-30"}})", Hex("00 00 00 00 00 00 00 00 00 00 00")},
      {"a number, read as text", R"({"1":{"CardNumber":4567,"EndDate":"2025-06-30"}})",
       Hex("34 35 36 37 00 00 00 00 00 00 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> block = AddedBlock(c.request);
    EXPECT_EQ(Slice(block, 10, 11), c.field);
    EXPECT_EQ(Slice(block, 21, 8), Hex("00 00 00 00 00 00 00 00"));
  }
}

// The card ID is the member name in decimal digits only (leading zeros
// allowed) within the signed 32-bit range, sent most significant byte first
// for an addition and least significant first for a deletion. Any other name
// refuses the request before its first byte, for both codes.
TEST(CardList, ReadsTheCardIdFromTheMemberName) {
  struct Case {
    const char* name;
    std::vector<unsigned char> big_endian;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"1234567", Hex("00 12 D6 87")},
      {"0", Hex("00 00 00 00")},
      {"2147483647", Hex("7F FF FF FF")},
      {"0012", Hex("00 00 00 0C")},
      {"00000000000000000042", Hex("00 00 00 2A")},
      {"2147483648", {}},
      {"99999999999999999999", {}},
      {"12abc", {}},
      {"1e3", {}},
      {"0x10", {}},
      {" 12", {}},
      {"12 ", {}},
      {"+12", {}},
      {"-1", {}},
      {"-0", {}},
      {"", {}},
      {"abc", {}},
      {"\u0661", {}},  // a digit, but not an ASCII one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.name + "\"");
    const std::string add = Card(c.name, "", "2025-06-30");
    const std::string del = "{\"" + std::string(c.name) + "\":0}";
    if (c.big_endian.empty()) {
      for (const auto& [code, request] : {std::pair<int, std::string>{kAddCard, add}, {kDeleteCard, del}}) {
        DoorRig rig;
        EXPECT_EQ(Control(*rig.device, code, request).result, -1) << code;
        EXPECT_EQ(rig.line->Transcript(), "") << code;
        EXPECT_EQ(rig.device->state_, reply_state::kPollReply) << code;
        EXPECT_EQ(rig.device->ctrl_pending_, 0) << code;
      }
      continue;
    }
    EXPECT_EQ(Slice(AddedBlock(add), 1, 4), c.big_endian);
    const std::vector<unsigned char> little(c.big_endian.rbegin(), c.big_endian.rend());
    const std::vector<unsigned char> block = DeletedBlock(del);
    EXPECT_EQ(Slice(block, 0, 4), little);
    if (block.size() == 5) {
      EXPECT_EQ(block[4], block[0] ^ block[1] ^ block[2] ^ block[3]);
    }
  }
}

// Only the member whose name sorts first byte by byte is acted on; the rest
// are not even looked at.
TEST(CardList, ActsOnTheMemberThatSortsFirst) {
  struct Case {
    const char* name;
    int code;
    std::string request;
    int result;
    std::vector<unsigned char> card_id;  // as sent; empty when nothing is sent
  };
  const std::vector<Case> cases = {
      {"10 before 5, add", kAddCard,
       R"({"5":{"CardNumber":"5","EndDate":"2025-06-30"},"10":{"CardNumber":"10","EndDate":"2025-06-30"}})", 0,
       Hex("00 00 00 0A")},
      {"10 before 5, delete", kDeleteCard, R"({"5":0,"10":0})", 0, Hex("0A 00 00 00")},
      {"a broken later member is ignored", kAddCard,
       R"({"1":{"CardNumber":"1","EndDate":"2025-06-30"},"x":{"EndDate":"no date"},"2":[]})", 0, Hex("00 00 00 01")},
      {"a broken first member refuses the request",
       kAddCard,
       R"({"9":{"CardNumber":"9","EndDate":"2025-06-30"},"10":{"EndDate":"no date"}})",
       -1,
       {}},
      // Bytes compare unsigned: a name starting with 0xC3 sorts after '7'.
      {"non-ASCII names sort last, delete", kDeleteCard, "{\"\xC3\xA9\":0,\"7\":0}", 0, Hex("07 00 00 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoorRig rig;
    EXPECT_EQ(Control(*rig.device, c.code, c.request).result, c.result);
    const std::vector<unsigned char> block = LastWrite(*rig.line);
    if (c.card_id.empty()) {
      EXPECT_EQ(rig.line->Transcript(), "");
    } else {
      EXPECT_EQ(Slice(block, c.code == kAddCard ? 1 : 0, 4), c.card_id);
    }
  }
}

// Every row is refused before its first byte: -1, nothing on the line, and
// no member changed but ctrl_result_.
TEST(CardList, RefusesInvalidRequestsWithoutSending) {
  struct Case {
    const char* name;
    int code;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"not JSON, add", kAddCard, "{\"1\":"},
      {"not JSON, delete", kDeleteCard, "{"},
      {"array with elements, add", kAddCard, "[" + Card("1", "", "2025-06-30") + "]"},
      {"array with elements, delete", kDeleteCard, "[1]"},
      {"card id abc, add", kAddCard, Card("abc", "", "2025-06-30")},
      {"card id abc, delete", kDeleteCard, R"({"abc":0})"},
      {"card id empty, delete", kDeleteCard, R"({"":0})"},
      {"card id one past the int range, add", kAddCard, Card("2147483648", "", "2025-06-30")},
      {"card id one past the int range, delete", kDeleteCard, R"({"2147483648":0})"},
      {"card id one below the int range, delete", kDeleteCard, R"({"-2147483649":0})"},
      {"card id past the long range, delete", kDeleteCard, R"({"99999999999999999999":0})"},
      {"member value a number", kAddCard, R"({"1":5})"},
      {"member value a string", kAddCard, R"({"1":"2025-06-30"})"},
      {"member value an array", kAddCard, R"({"1":["0012345678","2025-06-30"]})"},
      {"member value null: no EndDate", kAddCard, R"({"1":null})"},
      {"CardNumber an array", kAddCard, R"({"1":{"CardNumber":["1"],"EndDate":"2025-06-30"}})"},
      {"CardNumber an object", kAddCard, R"({"1":{"CardNumber":{},"EndDate":"2025-06-30"}})"},
      {"EndDate an array", kAddCard, R"({"1":{"CardNumber":"1","EndDate":["2025-06-30"]}})"},
      {"EndDate missing", kAddCard, R"({"1":{"CardNumber":"1"}})"},
      {"EndDate empty", kAddCard, Card("1", "1", "")},
      {"EndDate a number", kAddCard, R"({"1":{"EndDate":20250630}})"},
      {"EndDate undelimited", kAddCard, Card("1", "1", "20250630")},
      {"EndDate 29 February of a common year", kAddCard, Card("1", "1", "2025-02-29")},
      {"EndDate month 13", kAddCard, Card("1", "1", "2025-13-01")},
      {"EndDate month 0", kAddCard, Card("1", "1", "2025-00-10")},
      {"EndDate day 32", kAddCard, Card("1", "1", "2025-01-32")},
      {"EndDate misspelt month", kAddCard, Card("1", "1", "2025-Juni-30")},
      {"EndDate trailing letters", kAddCard, Card("1", "1", "2025-06-30x")},
      {"EndDate day first", kAddCard, Card("1", "1", "30-06-2025")},
      // Refused before the date library reads them: its number conversion
      // overflows on such bytes.
      {"EndDate with bytes past ASCII", kAddCard,
       Card("1", "1",
            "20\xFF\xFF\xFF\xFF"
            "25006-06-30")},
      {"EndDate with punctuation inside a field", kAddCard, Card("1", "1", "2025-06-1!00000")},
      {"EndDate with a sign inside a field", kAddCard, Card("1", "1", "2025-06-1+00000")},
      // The 7-bit year would wrap: 1999 to 2127, 2128 to 2000.
      {"EndDate 1999", kAddCard, Card("1", "1", "1999-12-31")},
      {"EndDate 2128", kAddCard, Card("1", "1", "2128-01-01")},
      {"EndDate 9999", kAddCard, Card("1", "1", "9999-12-31")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoorRig rig;
    Disturb(*rig.device);
    DoorMembers expected = Members(*rig.device);
    expected.ctrl_result = ctrl_result::kNone;
    const ControlReply reply = Control(*rig.device, c.code, c.request);
    EXPECT_EQ(reply.result, -1);
    EXPECT_EQ(reply.written, kUntouchedWritten);
    EXPECT_EQ(reply.out, kUntouchedOut);
    EXPECT_EQ(rig.line->Transcript(), "");
    EXPECT_EQ(Members(*rig.device), expected);
  }
}

// A value without members asks for nothing: 0, nothing sent, nothing changed
// but ctrl_result_.
TEST(CardList, IgnoresRequestsWithoutMembers) {
  for (int code : {kAddCard, kDeleteCard}) {
    for (const char* text : {"{}", "[]", "null", "5", "\"1234567\"", "true", "/* nothing */ {}"}) {
      SCOPED_TRACE(std::to_string(code) + " " + text);
      DoorRig rig;
      Disturb(*rig.device);
      DoorMembers expected = Members(*rig.device);
      expected.ctrl_result = ctrl_result::kNone;
      const ControlReply reply = Control(*rig.device, code, text);
      EXPECT_EQ(reply.result, 0);
      EXPECT_EQ(reply.written, kUntouchedWritten);
      EXPECT_EQ(rig.line->Transcript(), "");
      EXPECT_EQ(Members(*rig.device), expected);
    }
  }
}

// State 10 judges the controller's answer to either card request.
TEST(CardList, AcknowledgementIsJudgedByProcess) {
  const std::vector<AcknowledgementCase> cases = {
      {"accepted, third byte not examined", {"26 26 41"}, {0}, ctrl_result::kAcknowledged},
      {"accepted in two chunks", {"26", "26 00"}, {1, 0}, ctrl_result::kAcknowledged},
      {"garbled second byte", {"26 41 26"}, {0}, ctrl_result::kRefused},
      // Refused at once: the accumulation is dropped, the result stays -1.
      {"refused at once", {"15"}, {1}, ctrl_result::kNone},
  };
  for (int code : {kAddCard, kDeleteCard}) {
    for (const AcknowledgementCase& c : cases) {
      SCOPED_TRACE(std::to_string(code) + " " + c.name);
      DoorRig rig;
      ASSERT_EQ(Control(*rig.device, code, Card("1234567", "0012345678", "2025-06-30")).result, 0);
      ASSERT_EQ(rig.device->ctrl_pending_, 1);
      const std::string sent = rig.line->Transcript();
      FeedAcknowledgement(rig, c);
      EXPECT_EQ(rig.device->ctrl_pending_, 0);
      EXPECT_EQ(rig.device->rx_len_, 0u);
      EXPECT_EQ(rig.device->state_, reply_state::kCardListAck);
      EXPECT_EQ(rig.line->Transcript(), sent) << "an acknowledgement is not answered";
      EXPECT_EQ(Control(*rig.device, 0, "").out, c.ctrl_result) << "what the report step gives";
    }
  }
}
