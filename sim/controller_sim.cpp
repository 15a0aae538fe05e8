#include "sim/controller_sim.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/tracing_line.h"

namespace {

constexpr unsigned char kAck = 0x26;
constexpr unsigned char kEnd = 0xFA;
constexpr unsigned char kFrameStart = 0x09;
constexpr std::size_t kFrameSize = 10;  // 09, code, six letters, 00, check

}  // namespace

struct ControllerSim::Command {
  unsigned char code;
  char letters[7];
  std::size_t block;
};

namespace {

using Command = ControllerSim::Command;

// The commands this controller serves, with the data block each one carries.
constexpr Command kStimer = {0xA3, "STIMER", 8};
constexpr Command kGetinf = {0xA7, "GETINF", 3};  // empty data block, then the device's 26
constexpr Command kAddlst = {0xA8, "ADDLST", 33};
constexpr Command kDellst = {0xA9, "DELLST", 5};
constexpr Command kOpdoor = {0xB1, "OPDOOR", 2};
constexpr const Command* kCommands[] = {&kStimer, &kGetinf, &kAddlst, &kDellst, &kOpdoor};

unsigned char Xor(const unsigned char* p, std::size_t n) {
  unsigned char x = 0;
  for (std::size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

// A frame head (code, letters) names a command only when both match.
const Command* Lookup(const unsigned char* head) {
  for (const Command* c : kCommands) {
    if (head[0] == c->code && std::equal(c->letters, c->letters + 6, head + 1)) return c;
  }
  return nullptr;
}

// Whether a block has the shape and check the device gives it; a block that
// does not was never sent as one (the request was cut short before it).
bool BlockValid(const Command& c, const unsigned char* b) {
  switch (c.code) {
    case kGetinf.code:
      return b[0] == 0x00 && b[1] == 0x00 && b[2] == kAck;
    case kOpdoor.code:
      return b[0] == 0x00 && b[1] == 0x00;
    case kStimer.code:
      return Xor(b, 7) == b[7];
    case kAddlst.code:
      return b[0] == 0x55 && Xor(b, 31) == b[31] && b[32] == 0x00;
    case kDellst.code:
      return Xor(b, 4) == b[4];
    default:
      return false;
  }
}

boost::posix_time::ptime WholeSeconds(const boost::posix_time::ptime& t) {
  if (t.is_special()) return t;
  const boost::posix_time::time_duration tod = t.time_of_day();
  return boost::posix_time::ptime(t.date(),
                                  boost::posix_time::time_duration(tod.hours(), tod.minutes(), tod.seconds()));
}

// Line noise as a controller with a failing transceiver sends it. The first
// byte is never '&', so no acknowledgement is mistaken for one.
constexpr unsigned char kGarbage[] = {0x15, 0x3F, 0x7E, 0xC3, 0x81, 0x5A, 0x99};

}  // namespace

ControllerSim::ControllerSim(unsigned char address, boost::posix_time::ptime clock_start)
    : address_(address), clock_base_(WholeSeconds(clock_start)), real_base_(LocalClock::NowMicro()) {}

std::vector<unsigned char> ControllerSim::OnBytes(const unsigned char* data, std::size_t len) {
  std::vector<unsigned char> out;
  if (len == 0) return out;
  pending_.insert(pending_.end(), data, data + len);
  std::size_t start = 0;
  while (start < pending_.size()) {
    const int used = ParseOne(pending_.data() + start, pending_.size() - start, out);
    if (used == 0) break;
    start += static_cast<std::size_t>(used);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
  return out;
}

void ControllerSim::OnIdle() {
  // A whole frame of ours whose block never came is worth a note: it is how
  // a deletion with an unconvertible card ID shows up.
  if (pending_.size() >= 1 + kFrameSize && pending_[0] == address_ && pending_[1] == kFrameStart) {
    const unsigned char* frame = pending_.data() + 1;
    const Command* command = Lookup(frame + 1);
    if (command && frame[8] == 0x00 && Xor(frame + 1, 8) == frame[9]) {
      Note(std::string(command->letters) + " without data");
    }
  }
  pending_.clear();
}

bool ControllerSim::HasPartial() const { return !pending_.empty(); }

int ControllerSim::ParseOne(const unsigned char* p, std::size_t len, std::vector<unsigned char>& out) {
  if (readout_active_) {
    if (p[0] == kAck) {
      const bool final_outstanding = last_item_ == Item::kRecord && readout_released_ + 1 == readout_total_;
      if (final_outstanding) {
        // The lone '&' after the last record: nothing more is sent.
        Note("ACK");
        records_.pop_front();
        ++readout_released_;
        readout_active_ = false;
        last_item_ = Item::kNone;
        return 1;
      }
      if (len < 2) return 0;
      if (p[1] == kEnd) {
        Note("ACK");
        if (last_item_ == Item::kRecord) {
          records_.pop_front();
          ++readout_released_;
        }
        SendNextItem(out);
        return 2;
      }
    }
    // Anything but an acknowledgement: the device has given up on the
    // readout (a new poll, as a rule). The unacknowledged records stay.
    readout_active_ = false;
    last_item_ = Item::kNone;
  }
  return ParseRequest(p, len, out);
}

int ControllerSim::ParseRequest(const unsigned char* p, std::size_t len, std::vector<unsigned char>& out) {
  if (len < 2) return 0;
  const bool mine = p[0] == address_;
  if (p[1] == 0x00) {
    if (mine) {
      Note("POLL");
      Reply({static_cast<unsigned char>(records_.empty() ? 0x00 : 0x02)}, false, out);
    }
    return 2;
  }
  if (p[1] != kFrameStart) return 1;
  if (len < 1 + kFrameSize) return 0;
  const unsigned char* frame = p + 1;
  const Command* command = Lookup(frame + 1);
  const std::size_t block = command ? command->block : 0;
  if (!mine && command) {
    // Another controller's request, named by its head: its block is its,
    // whatever the checks say. Read afresh, a card block could hold our
    // address and 00, and an answer to a poll nobody sent would collide
    // with the other controller's reply; a request of ours cut short and
    // swallowed here is only one missed request.
    if (len < 1 + kFrameSize + block) return 0;
    return static_cast<int>(1 + kFrameSize + block);
  }
  if (frame[8] != 0x00 || Xor(frame + 1, 8) != frame[9]) return 1;
  if (len < 1 + kFrameSize + block) return 0;
  const unsigned char* data = frame + kFrameSize;
  if (command && !BlockValid(*command, data)) {
    // The frame stands alone (a deletion whose card ID did not convert, or
    // a request cut short): take the frame and read what follows afresh.
    Note(std::string(command->letters) + " without data");
    return static_cast<int>(1 + kFrameSize);
  }
  if (!mine) return static_cast<int>(1 + kFrameSize);  // an unknown head: no block to skip
  if (command) {
    HandleCommand(*command, data, out);
  } else {
    Note(std::string(reinterpret_cast<const char*>(frame + 2), 6));
  }
  return static_cast<int>(1 + kFrameSize + block);
}

void ControllerSim::HandleCommand(const Command& command, const unsigned char* b, std::vector<unsigned char>& out) {
  switch (command.code) {
    case kGetinf.code:
      Note("GETINF");
      StartReadout(out);
      return;
    case kStimer.code: {
      boost::posix_time::ptime t;
      try {
        if (b[4] > 23 || b[5] > 59 || b[6] > 59) throw std::out_of_range("time of day");
        t = boost::posix_time::ptime(boost::gregorian::date(2000 + b[0], b[1], b[2]),
                                     boost::posix_time::time_duration(b[4], b[5], b[6]));
      } catch (const std::exception&) {
        Note("STIMER invalid " + TracingLine::Hex(b, 7));
        return;
      }
      clock_base_ = t;
      real_base_ = LocalClock::NowMicro();
      ++clock_set_count_;
      Note("STIMER " + ClockText(t));
      Reply({kAck, kAck, kAck}, true, out);
      return;
    }
    case kOpdoor.code: {
      Note("OPDOOR");
      const boost::posix_time::ptime now = Clock();
      if (records_.size() < kMaxRecords && !now.is_special()) {
        Record r{now.date(),
                 {0x92, 0xF2, 0x00, 0x00, static_cast<unsigned char>(now.time_of_day().hours()),
                  static_cast<unsigned char>(now.time_of_day().minutes())}};
        records_.push_back(r);
      }
      Reply({kAck, kAck, kAck}, true, out);
      return;
    }
    case kAddlst.code:
    case kDellst.code:
      HandleCardRequest(command.code == kAddlst.code, b, out);
      return;
    default:
      return;
  }
}

void ControllerSim::StartReadout(std::vector<unsigned char>& out) {
  readout_active_ = true;
  readout_total_ = std::min(records_.size(), kMaxRecords);
  readout_released_ = 0;
  last_item_ = Item::kNone;
  header_sent_ = false;
  Reply({kAck, kAck, 0x06, 0x06, static_cast<unsigned char>(readout_total_ >> 8),
         static_cast<unsigned char>(readout_total_ & 0xFF), 0x00},
        true, out);
}

void ControllerSim::SendNextItem(std::vector<unsigned char>& out) {
  if (readout_released_ >= readout_total_ || records_.empty()) {
    // The device counts on past the promised records only when its count
    // went wrong; there is nothing more to give it.
    last_item_ = Item::kNone;
    return;
  }
  const Record& r = records_.front();
  if (!header_sent_ || r.date != header_date_) {
    header_sent_ = true;
    header_date_ = r.date;
    last_item_ = Item::kHeader;
    Reply({kEnd, kEnd, kEnd, static_cast<unsigned char>((r.date.year() - 2000) & 0xFF),
           static_cast<unsigned char>(r.date.month()), static_cast<unsigned char>(r.date.day())},
          false, out);
    return;
  }
  last_item_ = Item::kRecord;
  Reply(std::vector<unsigned char>(r.bytes, r.bytes + 6), false, out);
}

void ControllerSim::Reply(std::vector<unsigned char> reply, bool is_ack, std::vector<unsigned char>& out) {
  Fault f = Fault::kNone;
  if (fault_count_ > 0 && !(fault_ == Fault::kWrongAck && !is_ack)) {
    f = fault_;
    if (--fault_count_ == 0) fault_ = Fault::kNone;
  }
  switch (f) {
    case Fault::kNone:
      break;
    case Fault::kSilence:
      return;
    case Fault::kGarbage:
      for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = kGarbage[i % sizeof kGarbage];
      break;
    case Fault::kWrongAck: {
      // The last '&' of the acknowledgement turns into 'A': the device reads
      // a refusal (or a count reply with the wrong head).
      auto last = std::find(reply.rbegin(), reply.rend(), kAck);
      if (last != reply.rend()) *last = 0x41;
      break;
    }
    case Fault::kTruncate:
      reply.resize(reply.size() / 2);
      break;
  }
  out.insert(out.end(), reply.begin(), reply.end());
}

void ControllerSim::Note(std::string what) {
  ++received_count_;
  received_.push_back(std::move(what));
  while (received_.size() > kReceivedKept) received_.pop_front();
}

bool ControllerSim::AddSwipe(unsigned char code, unsigned char b1, unsigned int card, boost::posix_time::ptime when) {
  if (when.is_special() || records_.size() >= kMaxRecords) return false;
  const boost::posix_time::time_duration tod = when.time_of_day();
  Record r{when.date(),
           {code, b1 != 0 ? b1 : static_cast<unsigned char>(card >> 16 & 0xFF),
            static_cast<unsigned char>(card >> 8 & 0xFF), static_cast<unsigned char>(card & 0xFF),
            static_cast<unsigned char>(tod.hours()), static_cast<unsigned char>(tod.minutes())}};
  records_.push_back(r);
  return true;
}

void ControllerSim::SetFault(Fault f, int count) {
  fault_ = count > 0 ? f : Fault::kNone;
  fault_count_ = f == Fault::kNone ? 0 : std::max(count, 0);
  if (fault_count_ == 0) fault_ = Fault::kNone;
}

boost::posix_time::ptime ControllerSim::Clock() const {
  if (clock_base_.is_special()) return clock_base_;
  const boost::posix_time::ptime real = LocalClock::NowMicro();
  if (real.is_special() || real_base_.is_special()) return clock_base_;
  return WholeSeconds(clock_base_ + (real - real_base_));
}

ControllerSim::Snapshot ControllerSim::State() const {
  Snapshot s;
  s.address = address_;
  s.clock = Clock();
  s.clock_set_count = clock_set_count_;
  s.stored = records_.size();
  for (const auto& entry : cards_) s.cards.push_back(entry.second);
  s.card_requests = card_requests_;
  s.card_requests_by_id = card_requests_by_id_;
  s.received.assign(received_.begin(), received_.end());
  s.readout_active = readout_active_;
  return s;
}

std::string ClockText(const boost::posix_time::ptime& t) {
  if (t.is_special()) return "";
  const boost::gregorian::date d = t.date();
  const boost::posix_time::time_duration tod = t.time_of_day();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(d.year()),
                static_cast<int>(d.month()), static_cast<int>(d.day()), static_cast<int>(tod.hours()),
                static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()));
  return text;
}

namespace {
struct FaultNameEntry {
  ControllerSim::Fault fault;
  const char* name;
};
constexpr FaultNameEntry kFaultNames[] = {
    {ControllerSim::Fault::kNone, "none"},         {ControllerSim::Fault::kSilence, "silence"},
    {ControllerSim::Fault::kGarbage, "garbage"},   {ControllerSim::Fault::kWrongAck, "wrong-ack"},
    {ControllerSim::Fault::kTruncate, "truncate"},
};
}  // namespace

const char* FaultName(ControllerSim::Fault f) {
  for (const auto& entry : kFaultNames) {
    if (entry.fault == f) return entry.name;
  }
  return "?";
}

bool ParseFaultName(const std::string& text, ControllerSim::Fault* f) {
  for (const auto& entry : kFaultNames) {
    if (text == entry.name) {
      *f = entry.fault;
      return true;
    }
  }
  return false;
}
