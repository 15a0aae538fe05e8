/*
 * Sends door opening, card and report requests through DeviceIoControl and checks the return
 * value, the output, the bytes and pauses on the line, and the device's members. A request code
 * sets ctrl_result_ back to kNone, and an opening that goes out leaves kSent. Process then judges
 * the reply bytes fed to the rig, and a later call with an unlisted code reads the outcome. The
 * last two tests run requests and received bytes on separate threads, where the device's lock must
 * keep each request whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/control_request.h"
#include "tests/support/door_rig.h"

namespace {

// Returns 0 whatever the text or length and sends nothing, yet still sets the last outcome back to
// kNone.
constexpr int kIgnored = 322;

// Address 5, pause, OPDOOR frame, pause, empty data block; no trailing pause.
const std::string kOpeningOnLine = "W3:05 P150 W4:09B14F50444F4F5200B8 P150 W4:0000";
// The final B8 is the XOR of the eight bytes after the leading 09: B1, 4F, 50, 44, 4F, 4F, 52 and
// 00.
const std::vector<unsigned char> kOpdoorFrame = Hex("09 B1 4F 50 44 4F 4F 52 00 B8");

// Both arguments go in as raw JSON, so the caller supplies the quotes: "\"1\"" makes a string, "1"
// a number and "[1]" an array.
std::string Opening(const std::string& signal_id, const std::string& set_value) {
  return "{\"signal_id\":" + signal_id + ",\"SetValue\":" + set_value + "}";
}

// The codes that start a new outcome; any other reports the last one.
bool IsRequestCode(int code) {
  // The reset also happens when the request is then rejected: opening with the text "{" returns -1
  // and leaves kNone, while code 321 leaves the earlier outcome standing.
  return code == kOpenDoor || code == kIgnored || code == kAddCard || code == kDeleteCard;
}

// Substring count, for telling whole request sequences in a transcript.
int Occurrences(const std::string& haystack, const std::string& needle) {
  int n = 0;
  // Stepping by one character also counts overlapping matches, so "AA" is found twice in "AAA".
  // The sequences searched for here contain "W3:05" only once, so none can overlap itself and be
  // counted twice.
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(DoorOpening, SendsAddressFrameAndEmptyBlockThenAwaitsTheAcknowledgement) {
  for (const char* set_value : {"\"1\"", "\"2\""}) {
    SCOPED_TRACE(set_value);
    DoorRig rig;
    // Starting from odd values shows that the request sets these members itself and does not
    // merely find them right on a new device.
    Disturb(*rig.device);
    const ControlReply reply = Control(*rig.device, kOpenDoor, Opening("\"141600010010\"", set_value));
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.written, 4);
    // This 1 is there before any reply has been fed, so it says only that the request went out.
    // Whether the door acknowledged it comes from a later report.
    EXPECT_EQ(reply.out, 1);
    EXPECT_EQ(rig.line->Transcript(), kOpeningOnLine);
    EXPECT_EQ(rig.device->state_, reply_state::kOpenDoorAck);
    EXPECT_EQ(rig.device->ctrl_result_, ctrl_result::kSent);
    EXPECT_EQ(rig.device->ctrl_pending_, 1);
    // The half reply left from before must not be judged as this request's.
    EXPECT_EQ(rig.device->rx_len_, 0u);
    EXPECT_EQ(std::vector<unsigned char>(rig.device->tx_buf_, rig.device->tx_buf_ + 10), kOpdoorFrame);
    EXPECT_EQ(rig.line->OpenCalls(), 1);
  }
}

// Every row starts from a disturbed device (state_ 13, ctrl_result_ 2,
// rx_len_ 2, ...). A row that opens the door leaves the opening's members;
// any other leaves every member as it was except ctrl_result_, which is -1.
TEST(DeviceIoControl, ResultsOutputsAndMembersPerRequest) {
  // out_len is the buffer size offered to the call; result, written and out are what must come
  // back. opens selects which line traffic and which member changes are expected.
  struct Case {
    const char* name;
    int code;
    std::string text;
    int out_len;
    int result;
    int written;
    std::int32_t out;
    bool opens;
  };
  // W and O mark outputs the call must not touch. That differs from a written of 0, which an
  // unlisted code sets when the buffer is under four bytes.
  const int W = kUntouchedWritten;
  const std::int32_t O = kUntouchedOut;
  // A JSON object that merely asks for nothing usable gives 0 and no opening, such as SetValue 3
  // or another signal_id. Text that does not parse, a top level that is neither object nor null,
  // or an array or object where a value is read gives -1. A short out_len does not stop an
  // opening: with 3 the frame is still sent and only the output is skipped. The value 4294967297
  // is 2^32 + 1, hence the wrap to 1.
  const std::vector<Case> cases = {
      {"SetValue 1", kOpenDoor, kOpenRequest, 4, 0, 4, 1, true},
      {"SetValue 2", kOpenDoor, Opening("\"141600010010\"", "\"2\""), 8, 0, 4, 1, true},
      // Both values are read as text, whatever their JSON kind.
      {"SetValue a number", kOpenDoor, Opening("\"141600010010\"", "1"), 4, 0, 4, 1, true},
      {"signal_id a number", kOpenDoor, Opening("141600010010", "\"2\""), 4, 0, 4, 1, true},
      {"atoi reads the leading digits", kOpenDoor, Opening("\"141600010010\"", "\" 1abc\""), 4, 0, 4, 1, true},
      {"comments and extra members", kOpenDoor,
       "/* remote */ {\"x\": [1], \"signal_id\": \"141600010010\", // door\n \"SetValue\": \"2\"}", 4, 0, 4, 1, true},
      {"out_len 3 still opens", kOpenDoor, kOpenRequest, 3, 0, W, O, true},
      {"out_len negative still opens", kOpenDoor, kOpenRequest, -1, 0, W, O, true},

      {"SetValue 0", kOpenDoor, Opening("\"141600010010\"", "\"0\""), 4, 0, W, O, false},
      {"SetValue 3", kOpenDoor, Opening("\"141600010010\"", "\"3\""), 4, 0, W, O, false},
      {"SetValue -1", kOpenDoor, Opening("\"141600010010\"", "\"-1\""), 4, 0, W, O, false},
      {"SetValue abc", kOpenDoor, Opening("\"141600010010\"", "\"abc\""), 4, 0, W, O, false},
      {"SetValue true", kOpenDoor, Opening("\"141600010010\"", "true"), 4, 0, W, O, false},
      // glibc's atoi would wrap this to 1.
      {"SetValue past the int range", kOpenDoor, Opening("\"141600010010\"", "\"4294967297\""), 4, 0, W, O, false},
      {"SetValue missing", kOpenDoor, R"({"signal_id":"141600010010"})", 4, 0, W, O, false},
      {"SetValue null", kOpenDoor, Opening("\"141600010010\"", "null"), 4, 0, W, O, false},
      {"signal_id one digit off", kOpenDoor, Opening("\"141600010011\"", "\"1\""), 4, 0, W, O, false},
      {"signal_id null", kOpenDoor, Opening("null", "\"1\""), 4, 0, W, O, false},
      {"signal_id missing", kOpenDoor, R"({"SetValue":"1"})", 4, 0, W, O, false},
      {"top level null", kOpenDoor, "null", 4, 0, W, O, false},

      {"lone brace", kOpenDoor, "{", 4, -1, W, O, false},
      {"empty text", kOpenDoor, "", 4, -1, W, O, false},
      {"trailing comma", kOpenDoor, R"({"signal_id":"141600010010","SetValue":"1",})", 4, -1, W, O, false},
      {"top level array", kOpenDoor, "[" + kOpenRequest + "]", 4, -1, W, O, false},
      {"top level number", kOpenDoor, "320", 4, -1, W, O, false},
      {"top level string", kOpenDoor, "\"141600010010\"", 4, -1, W, O, false},
      {"signal_id an array", kOpenDoor, Opening("[\"141600010010\"]", "\"1\""), 4, -1, W, O, false},
      {"SetValue an object", kOpenDoor, Opening("\"141600010010\"", "{\"v\":1}"), 4, -1, W, O, false},
      {"signal_id an object", kOpenDoor, Opening("{}", "\"1\""), 4, -1, W, O, false},
      {"SetValue an array", kOpenDoor, Opening("\"141600010010\"", "[1]"), 4, -1, W, O, false},
      // SetValue is looked at only once signal_id names the door signal.
      {"SetValue an array beside a wrong signal_id", kOpenDoor, Opening("\"0\"", "[1]"), 4, 0, W, O, false},
      {"SetValue an object, no signal_id", kOpenDoor, R"({"SetValue":{}})", 4, 0, W, O, false},
      {"SetValue an object, signal_id null", kOpenDoor, Opening("null", "{}"), 4, 0, W, O, false},

      {"322 ignores valid text", kIgnored, kOpenRequest, 4, 0, W, O, false},
      {"322 ignores garbage", kIgnored, "{", 4, 0, W, O, false},
      // A report leaves the outcome it reports alone: the disturbed device's 2.
      {"unlisted code reports the last outcome", 0, "", 4, 0, 4, ctrl_result::kRefused, false},
      {"unlisted code ignores its text", 321, kOpenRequest, 4, 0, 4, ctrl_result::kRefused, false},
      {"unlisted code, short buffer", 325, "", 3, 0, 0, O, false},
      {"unlisted code, negative out_len", -320, "", -4, 0, 0, O, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoorRig rig;
    Disturb(*rig.device);
    // Taken after Disturb and before the call, so the branches below need to name only the members
    // that change.
    DoorMembers expected = Members(*rig.device);
    const ControlReply reply = Control(*rig.device, c.code, c.text, c.out_len);
    EXPECT_EQ(reply.result, c.result);
    EXPECT_EQ(reply.written, c.written);
    EXPECT_EQ(reply.out, c.out);
    EXPECT_EQ(rig.line->OpenCalls(), 1) << "the port is asked to open on every call";
    if (c.opens) {
      EXPECT_EQ(rig.line->Transcript(), kOpeningOnLine);
      expected.state = reply_state::kOpenDoorAck;
      expected.ctrl_pending = 1;
      expected.ctrl_result = ctrl_result::kSent;
      expected.rx_len = 0;
      // Only the ten frame bytes are replaced; anything in tx_head beyond them is still compared
      // with what was there before the call.
      std::copy(kOpdoorFrame.begin(), kOpdoorFrame.end(), expected.tx_head.begin());
    } else {
      EXPECT_EQ(rig.line->Transcript(), "");
      if (IsRequestCode(c.code)) expected.ctrl_result = ctrl_result::kNone;
    }
    EXPECT_EQ(Members(*rig.device), expected);
  }
}

// The request text is exactly in_len bytes; a buffer the caller cannot have
// meant is refused before anything else, by every code that reads text.
TEST(DeviceIoControl, RefusesUnusableInputBuffers) {
  struct Case {
    const char* name;
    int code;
    const char* in;
    int in_len;
    int result;
  };
  const std::string card = R"({"7":{"CardNumber":"1","EndDate":"2025-06-30"}})";
  // A null pointer is refused even with length 0. The card text cut to five bytes is {"7": and so
  // ends too early to parse. Codes 322 and 1 get a null pointer and a negative length and still
  // return 0, because they never look at the input. The rows keep bare pointers into card, which
  // must therefore outlive them.
  const std::vector<Case> cases = {
      {"null with a length", kOpenDoor, nullptr, 5, -1},
      {"null, add", kAddCard, nullptr, 5, -1},
      {"null, delete", kDeleteCard, nullptr, 5, -1},
      {"null and empty", kOpenDoor, nullptr, 0, -1},
      {"negative length", kOpenDoor, kOpenRequest.c_str(), -1, -1},
      {"negative length, add", kAddCard, card.c_str(), -1, -1},
      {"negative length, delete", kDeleteCard, card.c_str(), -1, -1},
      {"cut one byte short", kOpenDoor, kOpenRequest.c_str(), static_cast<int>(kOpenRequest.size()) - 1, -1},
      {"cut short, delete", kDeleteCard, card.c_str(), 5, -1},
      {"322 does not read", kIgnored, nullptr, -1, 0},
      {"unlisted does not read", 1, nullptr, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoorRig rig;
    Disturb(*rig.device);
    DoorMembers expected = Members(*rig.device);
    if (IsRequestCode(c.code)) expected.ctrl_result = ctrl_result::kNone;
    unsigned char out[8] = {};
    int written = kUntouchedWritten;
    // With an out_len of 2, code 1 has no room for its four-byte outcome; its result must be 0 all
    // the same.
    EXPECT_EQ(rig.device->DeviceIoControl(c.code, c.in, c.in_len, out, 2, written), c.result);
    EXPECT_EQ(rig.line->Transcript(), "");
    EXPECT_EQ(Members(*rig.device), expected);
  }
}

TEST(DeviceIoControl, ReadsNoBytePastInLen) {
  DoorRig rig;
  // A request followed by bytes that would spoil it if they were read.
  const std::string text = kOpenRequest + "\"garbage";
  int written = 0;
  unsigned char out[4];
  // There is no terminating zero at in_len, so code that looked for the end of the string instead
  // of using the length would run on into the extra bytes.
  EXPECT_EQ(rig.device->DeviceIoControl(kOpenDoor, text.data(), static_cast<int>(kOpenRequest.size()), out, 4, written),
            0);
  EXPECT_EQ(rig.line->Transcript(), kOpeningOnLine);
}

// The reply state machine judges the acknowledgement of a door opening; the
// request itself never reports it: the report step after it does.
TEST(DoorOpening, AcknowledgementIsJudgedByProcess) {
  // The numbers in braces are process's results, one per chunk: two of the three bytes give 1,
  // since the reply is incomplete, and the last gives 0. A leading 15 settles the matter without
  // waiting for two more bytes.
  const std::vector<AcknowledgementCase> cases = {
      {"three ampersands", {"26 26 26"}, {0}, ctrl_result::kAcknowledged},
      {"three ampersands in two chunks", {"26 26", "26"}, {1, 0}, ctrl_result::kAcknowledged},
      {"refused at once", {"15"}, {0}, ctrl_result::kRefused},
      {"garbled third byte", {"26 26 41"}, {0}, ctrl_result::kRefused},
  };
  for (const AcknowledgementCase& c : cases) {
    SCOPED_TRACE(c.name);
    DoorRig rig;
    // Without a sent opening the device would not be in kOpenDoorAck, and the bytes fed next would
    // be judged as some other reply.
    ASSERT_EQ(Control(*rig.device, kOpenDoor, kOpenRequest).result, 0);
    FeedAcknowledgement(rig, c);
    // State and pending flag stay as the request left them even after the verdict, so only
    // ctrl_result_ tells an answered opening from an unanswered one.
    EXPECT_EQ(rig.device->state_, reply_state::kOpenDoorAck);
    EXPECT_EQ(rig.device->ctrl_pending_, 1);
    EXPECT_EQ(rig.line->Transcript(), kOpeningOnLine) << "an acknowledgement is not answered";

    const ControlReply report = Control(*rig.device, 0, "");
    EXPECT_EQ(report.out, c.ctrl_result);
    EXPECT_EQ(report.written, 4);
    EXPECT_EQ(rig.device->ctrl_result_, c.ctrl_result);
  }
}

// What the report step gives after each kind of request and reply, and that
// reading it changes nothing: a second report gives the same, while any
// request code (322 included) starts the outcome afresh at -1.
TEST(DeviceIoControl, TheReportGivesWhatTheLastRequestAndItsReplyLeft) {
  const std::string card = R"({"1234567":{"CardNumber":"0012345678","EndDate":"2025-06-30"}})";
  // An empty reply means the door stays silent. Openings and cards differ here: an unanswered
  // opening reports kSent, an unanswered card kNone. A first byte of 15 refuses an opening, but
  // for a card it leaves kNone; a card counts as refused only when 15 follows a first 26.
  const struct {
    const char* name;
    int code;
    std::string text;
    std::vector<std::string> reply;
    std::int32_t reported;
  } cases[] = {
      {"no request since an acknowledged one", 0, "", {}, ctrl_result::kAcknowledged},
      {"door opening acknowledged", kOpenDoor, kOpenRequest, {"26 26 26"}, ctrl_result::kAcknowledged},
      {"door opening refused", kOpenDoor, kOpenRequest, {"15"}, ctrl_result::kRefused},
      {"door opening unanswered", kOpenDoor, kOpenRequest, {}, ctrl_result::kSent},
      {"card added", kAddCard, card, {"26 26 26"}, ctrl_result::kAcknowledged},
      {"card refused", kAddCard, card, {"26 15 15"}, ctrl_result::kRefused},
      {"card deletion refused", kDeleteCard, card, {"26", "15 15"}, ctrl_result::kRefused},
      {"card unanswered", kAddCard, card, {}, ctrl_result::kNone},
      {"card answered with a garbled first byte", kDeleteCard, card, {"15"}, ctrl_result::kNone},
      {"invalid request after an acknowledged one", kOpenDoor, "{", {}, ctrl_result::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoorRig rig;
    // With this value in place, a row that expects kNone proves that the request cleared it.
    rig.device->ctrl_result_ = ctrl_result::kAcknowledged;  // left by an earlier request
    if (c.code != 0) Control(*rig.device, c.code, c.text);
    for (const std::string& chunk : c.reply) rig.Feed(Hex(chunk));
    // Taken after the replies, so that anything process sent in answer is not blamed on the
    // reports.
    const std::string sent = rig.line->Transcript();
    for (int i = 0; i < 2; ++i) {
      const ControlReply report = Control(*rig.device, 0, "");
      EXPECT_EQ(report.out, c.reported) << "report " << i;
      EXPECT_EQ(report.written, 4);
    }
    EXPECT_EQ(rig.line->Transcript(), sent) << "a report sends nothing";
    EXPECT_EQ(Control(*rig.device, kIgnored, "").result, 0);
    EXPECT_EQ(Control(*rig.device, 0, "").out, ctrl_result::kNone);
  }
}

namespace {

// A door whose first pause blocks until the test lets it go: a request is
// then stopped half sent, with whatever lock it holds.
class GatedDoor : public DoorProbe {
 public:
  // Only the first pause blocks; later ones find gated_ set and go straight on. The wait gives up
  // gate_, which lets the test thread in to call Release, and the inner scope drops it before the
  // base class runs.
  int SendDelayData(int ms) override {
    {
      std::unique_lock<std::mutex> lock(gate_);
      if (!gated_) {
        gated_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
    }
    return DoorProbe::SendDelayData(ms);
  }
  void WaitUntilPaused() {
    std::unique_lock<std::mutex> lock(gate_);
    // gated_ is never cleared, so this returns at once if the pause was reached before the call,
    // and no wake-up can be missed.
    changed_.wait(lock, [this] { return gated_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(gate_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Guards both flags and is separate from the device's lock. The test thread can therefore
  // release the door while the paused request still holds that lock.
  std::mutex gate_;
  std::condition_variable changed_;
  bool gated_ = false;
  bool released_ = false;
};

}  // namespace

TEST(DeviceIoControl, HoldsTheLockAcrossItsPausesSoProcessWaits) {
  DoorRig rig;
  auto gated = std::make_unique<GatedDoor>();
  GatedDoor* door = gated.get();
  door->AttachLine(rig.line);
  Json::Value settings;
  settings["appSetting"]["doorId"] = 5;
  settings["appSetting"]["diId"] = 1;
  door->Init(rig.controller, 17, settings);
  // Feed must reach the gated door, so it has to replace the rig's device before any thread
  // starts. The raw pointer stays valid because the rig now owns the door.
  rig.device = std::move(gated);

  std::thread request([door] { EXPECT_EQ(Control(*door, kOpenDoor, kOpenRequest).result, 0); });
  // The receiver may start only once the request is stopped inside its first pause; started
  // earlier, it could get the lock first and process the bytes in the old state.
  door->WaitUntilPaused();

  std::atomic<bool> judged{false};
  // Starts at a value process is not expected to return, so the 0 checked at the end must come
  // from the call.
  std::atomic<int> process_result{-5};
  std::thread receiver([&] {
    // Received in state 0 this would be a poll reply asking for a readout.
    process_result = rig.Feed(Hex("26 26 26"));
    judged = true;
  });
  // Gives the receiver time to get through if nothing holds it back. A slow machine can only make
  // the next check pass too easily, never fail while the lock is held. Checks before the joins
  // must not return early, since destroying a running thread object ends the program.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(judged) << "process ran while the request was still sending";

  door->Release();
  request.join();
  receiver.join();
  EXPECT_EQ(process_result, 0);
  // The bytes waited for the whole opening, so they were judged in kOpenDoorAck as its
  // acknowledgement.
  EXPECT_EQ(door->ctrl_result_, ctrl_result::kAcknowledged);
  EXPECT_EQ(rig.line->Transcript(), kOpeningOnLine);
}

// Requests of every kind from one thread, received bytes from another; under
// TSan this shows every shared member is touched under the device's lock.
TEST(DeviceIoControl, RacesWithProcessOnAnotherThread) {
  DoorRig rig;
  const std::string add = R"({"1234567":{"CardNumber":"0012345678","EndDate":"2025-06-30"}})";
  const std::string del = R"({"1234567":null})";
  // The key 1234567 is 0x0012D687. Adding sends it as 00 12 D6 87, deleting in reverse order as 87
  // D6 12 00, followed by 43, the XOR of those four bytes.
  const std::string add_on_line =
      "P150 W3:05 P150 W4:" + Packed("09 A8 41 44 44 4C 53 54 00 A2") + " P150 W4:" +
      Packed("55 00 12 D6 87 00 00 00 00 00 30 30 31 32 33 34 35 36 37 38 00 00 00 00 00 00 00 00 00 99 E6 61 00");
  const std::string delete_on_line = "W3:05 P150 W4:" + Packed("09 A9 44 45 4C 4C 53 54 00 AF") + " P150 W4:87D6120043";
  // Must stay a multiple of 4: 200 rounds give exactly 50 of each kind, which the counts at the
  // end rely on.
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    // Mixes whole, refusing and partial replies, so that bytes also arrive while an earlier reply
    // is incomplete.
    const std::vector<std::vector<unsigned char>> replies = {Hex("26 26 26"), Hex("15"), Hex("26"), Hex("26 26")};
    for (std::size_t i = 0; !done; ++i) rig.Feed(replies[i % replies.size()]);
  });
  for (int i = 0; i < kRounds; ++i) {
    switch (i % 4) {
      case 0:
        EXPECT_EQ(Control(*rig.device, kOpenDoor, kOpenRequest).result, 0);
        break;
      case 1:
        EXPECT_EQ(Control(*rig.device, kAddCard, add).result, 0);
        break;
      case 2:
        EXPECT_EQ(Control(*rig.device, kDeleteCard, del).result, 0);
        break;
      default: {
        // Which reply was judged last depends on timing, so only the range of outcomes can be
        // checked.
        const std::int32_t reported = Control(*rig.device, 0, "").out;
        EXPECT_TRUE(reported >= ctrl_result::kNone && reported <= ctrl_result::kRefused) << reported;
      }
    }
  }
  // The receiver loops until it sees this, so it must be set before the join.
  done = true;
  receiver.join();

  // Whatever process sent in between, no request was cut into.
  const std::string transcript = rig.line->Transcript();
  // Each sequence is matched as one unbroken string, so a write by process in the middle of a
  // request would bring its count below 50.
  EXPECT_EQ(Occurrences(transcript, kOpeningOnLine), kRounds / 4);
  EXPECT_EQ(Occurrences(transcript, add_on_line), kRounds / 4);
  EXPECT_EQ(Occurrences(transcript, delete_on_line), kRounds / 4);
}
