#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast.hpp>

#include "device/plugin_clock.h"
#include "door/command_table.h"
#include "door/door_tavo.h"

namespace {

using door_command::kAck;
using door_command::kDateHeaderMark;
constexpr unsigned int kItemSize = 6;
constexpr unsigned int kCountReplySize = 7;
constexpr unsigned int kAckReplySize = 3;
// The controller needs a moment before it takes a request after its poll
// reply, and before the first item after its count reply.
constexpr int kReadoutPauseMs = 500;
// Clock settings come when the old poll count is 1 modulo this.
constexpr int kClockPeriod = 360;
// The controller stores two-digit years; nothing it holds predates 2017.
constexpr int kFirstTmYear = 117;
// What a controller's clock can stamp a swipe with: a minute of the hour,
// and an hour of the day or 24, which its firmware writes for the hour after
// midnight and the carry rule takes into the next day. A record is judged
// by these and by its readout's date header alone, never against the unit's
// clock: a controller clock ahead of the unit's, or a unit clock behind
// (not yet synchronised, before the build day), is no sign of a garble, and
// reading every genuine record three times for it costs a readout minutes.
constexpr unsigned char kLastHour = 24;
constexpr unsigned char kLastMinute = 59;

struct Reason {
  const char* text;
  std::int32_t event_type;
};

// Reason text and event type of a swipe record by its reason code (and, for
// the 144..148 group, its second byte).
Reason ReasonOf(unsigned char code, unsigned char b1) {
  if (code <= 3) return {"正常打卡", 1};
  if (code >= 16 && code <= 19) return {"首卡常开", 1};
  if (code >= 32 && code <= 35) return {"潜回禁止", 12};
  if (code >= 48 && code <= 51) return {"非注册卡打卡", 10};
  if (code >= 64 && code <= 67) return {"有效期过打卡", 14};
  if (code >= 80 && code <= 83) return {"不在授权时区打卡", 15};
  if (code >= 96 && code <= 99) return {"打卡+密码开门", 14};
  if (code >= 112 && code <= 115) return {"黑卡打卡", 14};
  if (code >= 144 && code <= 148) {
    if (b1 == 0xF0) return {"密码开门", 6};
    if (b1 == 0xF2) return {"远程开门-门禁控制器事件", 4};
    return {"其他情况", 0};
  }
  return {"未知情况", 1};
}

bool NoCard(unsigned char code) { return code >= 144 && code <= 148; }

// "00 12 D6 87 0E 07": a record's six bytes for the log.
std::string RecordHex(const unsigned char* bytes) {
  char hex[3 * kItemSize];
  for (std::size_t i = 0; i < kItemSize; ++i)
    std::snprintf(hex + 3 * i, 4, i + 1 < kItemSize ? "%02X " : "%02X", bytes[i]);
  return hex;
}

// Counters that a misbehaving controller can push on for ever (a count of 0
// runs negative with every further record) step with wrap-around instead of
// signed overflow.
std::int32_t Step(std::int32_t value, std::int32_t by) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + static_cast<std::uint32_t>(by));
}

}  // namespace

int DoorTavo::process(unsigned char* buf, unsigned int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  QelSPDevice::process(buf, len);
  // Written so that no length, however large, wraps the comparison.
  if (rx_len_ > kRxBufferSize || len > kRxBufferSize - rx_len_) {
    RoundDone();
    return 0;
  }
  if (len != 0) std::memcpy(rx_buf_ + rx_len_, buf, len);
  rx_len_ += len;

  switch (state_) {
    case reply_state::kPollReply:
      return OnPollReply();
    case reply_state::kOpenDoorAck:
      return OnOpenDoorAck();
    case reply_state::kCardListAck:
      return OnCardListAck();
    case reply_state::kRecordCount:
      return OnRecordCount();
    case reply_state::kReadoutItem:
      return OnReadoutItem();
    case reply_state::kClockAck:
      return OnClockAck();
    default:
      return 1;
  }
}

int DoorTavo::OnPollReply() {
  if (rx_len_ == 0) return 1;
  rx_len_ = 0;
  if (rx_buf_[0] & 0x02) {
    SendDelayData(kReadoutPauseMs);
    CallDoorRecord();
    return 1;
  }
  const std::int32_t old = poll_count_;
  poll_count_ = Step(old, 1);
  if (old % kClockPeriod != 1) {
    RoundDone();
    return 0;
  }
  if (poll_count_ > kClockPeriod) poll_count_ = 1;
  // A setting held back ends the exchange like a reply that sets nothing;
  // the count goes on, so the next one comes at its usual place.
  if (!SendClockSetting(PluginClock::NowMicro())) {
    RoundDone();
    return 0;
  }
  state_ = reply_state::kClockAck;
  return 1;
}

int DoorTavo::OnOpenDoorAck() {
  if (rx_len_ != 0 && rx_buf_[0] != kAck) {
    ctrl_result_ = ctrl_result::kRefused;
    RoundDone();
    return 0;
  }
  if (rx_len_ < kAckReplySize) return 1;
  const bool taken = rx_buf_[0] == kAck && rx_buf_[1] == kAck && rx_buf_[2] == kAck;
  ctrl_result_ = taken ? ctrl_result::kAcknowledged : ctrl_result::kRefused;
  RoundDone();
  return 0;
}

int DoorTavo::OnCardListAck() {
  if (rx_len_ != 0 && rx_buf_[0] != kAck) {
    rx_len_ = 0;
    ctrl_pending_ = 0;
    return 1;
  }
  if (rx_len_ < kAckReplySize) return 1;
  const bool taken = rx_buf_[0] == kAck && rx_buf_[1] == kAck;
  ctrl_result_ = taken ? ctrl_result::kAcknowledged : ctrl_result::kRefused;
  ctrl_pending_ = 0;
  rx_len_ = 0;
  return 0;
}

int DoorTavo::OnRecordCount() {
  if (rx_len_ < kCountReplySize) return 1;
  rx_len_ = 0;
  const unsigned char* b = rx_buf_;
  if (b[0] != kAck || b[1] != kAck || b[2] != 0x06 || b[3] != 0x06) {
    RoundDone();
    return 0;
  }
  record_count_ = b[4] * 256 + b[5];
  first_record_of_readout_ = true;
  SendDelayData(kReadoutPauseMs);
  SendTwoByteAck();
  state_ = reply_state::kReadoutItem;
  return 1;
}

int DoorTavo::OnReadoutItem() {
  if (rx_len_ < kItemSize) return 1;
  // One item per reply: anything behind the first six bytes is dropped.
  rx_len_ = 0;
  const unsigned char* b = rx_buf_;
  if (b[0] == kDateHeaderMark && b[1] == kDateHeaderMark && b[2] == kDateHeaderMark) {
    record_tm_.tm_year = b[3] + 100;
    if (record_tm_.tm_year < kFirstTmYear) record_tm_.tm_year = kFirstTmYear;
    record_tm_.tm_mon = b[4] - 1;
    record_tm_.tm_mday = b[5];
    std::memcpy(date_header_, b + 3, sizeof date_header_);
    SendTwoByteAck();
    return 1;
  }
  if (!BelievedRecord()) {
    // Not acknowledged, so the controller offers it again at its next
    // readout. The exchange is left open, not ended: the port's reply
    // timeout ends it, and the host counts an exchange the device never
    // ended as a garbled reply, which this is.
    return 1;
  }
  bool stored = true;
  try {
    stored = SaveSwipeRecord();
  } catch (const std::exception&) {
    // A record that cannot become an event (most often a date the controller
    // never set) is dropped and acknowledged: it would come back for ever.
  }
  if (!stored) {
    // Not acknowledged, so the controller keeps this record and the ones
    // behind it for the next readout; the exchange ends here as if the
    // controller had stopped answering, and the next poll resets state_.
    RoundDone();
    return 0;
  }
  record_count_ = Step(record_count_, -1);
  first_record_of_readout_ = false;
  if (record_count_ == 0) {
    state_ = reply_state::kPollReply;
    ctrl_pending_ = 0;
    SendOneByteAck();
    AfterAcknowledgement(/*last=*/true);
    RoundDone();
    return 0;
  }
  SendTwoByteAck();
  AfterAcknowledgement(/*last=*/false);
  return 1;
}

void DoorTavo::AfterAcknowledgement(bool last) {
  unacked_commit_ = false;
  RecordAcknowledged();
  // The next record of the readout overwrites the row in its own commit;
  // after the last one nothing would until the next readout, so it is
  // cleared now (or, if the store fails, by a later round).
  if (last) WriteEvents(nullptr, 1, kSaveTimeLimit);
}

bool DoorTavo::SaveSwipeRecord() {
  const unsigned char* b = rx_buf_;
  hxwpa31_event event;
  event.data_id = data_id;
  event.ReaderChannel = static_cast<signed char>(door_addr_);
  event.EventType = 1;
  // Hour and minute past their ranges carry into the next day or hour.
  record_tm_.tm_hour = b[4];
  record_tm_.tm_min = b[5];
  event.EventTime = boost::posix_time::ptime_from_tm(record_tm_);
  const int card = b[1] * 65536 + b[2] * 256 + b[3];
  try {
    event.CardNo = boost::lexical_cast<std::string>(card);
  } catch (const std::exception&) {
    InfoLog("DoorTavo data_id:{} card_no:{} convert fail", static_cast<unsigned int>(data_id), card);
  }
  const Reason reason = ReasonOf(b[0], b[1]);
  event.Reason = reason.text;
  event.EventType = reason.event_type;
  if (NoCard(b[0])) event.CardNo.clear();
  SwipeSave swipe;
  std::memcpy(swipe.row.record.data(), b, swipe.row.record.size());
  std::memcpy(swipe.row.date_header.data(), date_header_, swipe.row.date_header.size());
  swipe.may_be_resent = first_record_of_readout_ && unacked_commit_;
  if (!WriteEvents(&event, kSaveAttempts, kSaveTimeLimit, Refusal::kLeaveRecordInController, &swipe)) return false;
  // Committed: until its acknowledgement goes out, the controller may hand
  // it out again after a stop.
  unacked_commit_ = true;
  if (swipe.resent) {
    InfoLog(
        "DoorTavo data_id:{} record {} came again after a stop before its acknowledgement: it is event {}, "
        "acknowledged now and not stored again",
        static_cast<unsigned int>(data_id), RecordHex(b), event.id);
  }
  return true;
}

const char* DoorTavo::ImplausibleRecord() const {
  const unsigned char* b = rx_buf_;
  if (b[4] > kLastHour || b[5] > kLastMinute) return "hour or minute out of range";
  std::tm when = record_tm_;
  when.tm_hour = b[4];
  when.tm_min = b[5];
  try {
    (void)boost::posix_time::ptime_from_tm(when);
  } catch (const std::exception&) {
    return "no valid date";
  }
  return nullptr;
}

bool DoorTavo::SuspectRecord::Same(const SuspectRecord& o) const {
  return std::memcmp(bytes, o.bytes, sizeof bytes) == 0 && year == o.year && month == o.month && day == o.day;
}

bool DoorTavo::BelievedRecord() {
  const char* why = ImplausibleRecord();
  if (why == nullptr) {
    suspect_.sightings = 0;
    return true;
  }
  SuspectRecord seen;
  std::memcpy(seen.bytes, rx_buf_, sizeof seen.bytes);
  seen.year = record_tm_.tm_year;
  seen.month = record_tm_.tm_mon;
  seen.day = record_tm_.tm_mday;
  if (suspect_.sightings == 0 || !seen.Same(suspect_)) {
    suspect_ = seen;
    const std::string hex = RecordHex(seen.bytes);
    InfoLog(
        "DoorTavo data_id:{} record {} cannot be genuine ({}): not acknowledged, so it is read again; taken as it "
        "is once it has come unchanged {} times running",
        static_cast<unsigned int>(data_id), hex, why, kSuspectRecordSightings);
  }
  if (++suspect_.sightings < kSuspectRecordSightings) return false;
  suspect_.sightings = 0;
  return true;
}

int DoorTavo::OnClockAck() {
  if (rx_len_ < kAckReplySize) return 1;
  rx_len_ = 0;
  RoundDone();
  return 0;
}
