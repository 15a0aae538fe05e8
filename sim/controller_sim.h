#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "host/local_clock.h"

// The controller's side of the door protocol, as a pure byte machine: bytes
// from the line go in, the bytes to answer with come out. No I/O, no threads,
// no sleeps; its only outside input is LocalClock, from which its own clock
// runs on. Not thread-safe: one owner feeds it.
//
// A pty carries no parity, so requests are told apart by their structure: an
// address byte, then 00 (poll) or 09 + command head + check + data block.
// Every block the device sends carries a check or a fixed shape, and a unit
// that fails it is not taken: the parser slides on by one byte and looks for
// a request start again, so garbage, other addresses' traffic and requests
// cut short cost at most one missed request.
class ControllerSim {
 public:
  enum class Fault { kNone, kSilence, kGarbage, kWrongAck, kTruncate };
  // How card-list requests (ADDLST, DELLST) are answered: as they should
  // be, refused (26 15 15, which the device takes as a refusal), or not at
  // all. A refused or ignored request leaves the card list as it was.
  enum class CardFault { kNormal, kRefuse, kIgnore };
  struct Command;  // a served command and the size of its data block (defined inside the core)

  struct Card {
    std::uint32_t id = 0;
    std::string number;    // the card number text, up to 11 bytes
    std::string end_date;  // "YYYY-MM-DD" as packed in the card block, not validated
  };

  struct Snapshot {
    unsigned char address = 0;
    boost::posix_time::ptime clock;  // the controller's clock now, whole seconds
    int clock_set_count = 0;
    std::size_t stored = 0;   // swipe records held (unacknowledged ones included)
    std::vector<Card> cards;  // ordered by id
    // Complete card requests received (additions and deletions, answered or
    // not), in all and per card id.
    std::uint64_t card_requests = 0;
    std::map<std::uint32_t, std::uint64_t> card_requests_by_id;
    std::vector<std::string> received;  // the last kReceivedKept requests, oldest first
    bool readout_active = false;
  };

  static constexpr std::size_t kReceivedKept = 200;
  // The count reply has 16 bits; the controller's memory holds no more.
  static constexpr std::size_t kMaxRecords = 65535;

  explicit ControllerSim(unsigned char address, boost::posix_time::ptime clock_start = LocalClock::NowSecond());

  // Bytes received from the line; returns what to send back now (possibly
  // nothing). Bytes may arrive in any split.
  std::vector<unsigned char> OnBytes(const unsigned char* data, std::size_t len);
  std::vector<unsigned char> OnBytes(const std::vector<unsigned char>& data) {
    return OnBytes(data.data(), data.size());
  }

  // The line has been quiet long enough that a request still incomplete was
  // cut short: forget its bytes. A readout in progress stays (the device
  // pauses between items); only a non-acknowledgement ends it.
  void OnIdle();
  // Whether bytes of an incomplete request are held (the caller then times
  // the quiet and calls OnIdle).
  bool HasPartial() const;
  // How many such bytes; never a whole request's worth.
  std::size_t PartialBytes() const { return pending_.size(); }

  // Stores a record: code, b1, two card bytes, hour, minute of `when`, under
  // the date of `when`. Byte 1 is b1 when non-zero, else the card's top byte,
  // so an ordinary swipe passes b1 = 0 and a 24-bit card, and a password or
  // remote opening (codes 0x90-0x94) passes its marker (0xF0, 0xF2) as b1.
  // Returns false when the memory is full.
  bool AddSwipe(unsigned char code, unsigned char b1, unsigned int card, boost::posix_time::ptime when);

  // The next `count` replies are faulted. kWrongAck applies to replies that
  // acknowledge (count reply head, STIMER/OPDOOR/ADDLST/DELLST acks); other
  // replies pass unchanged and do not use up the count. kNone clears.
  void SetFault(Fault f, int count = 1);
  // The next `count` card requests get `f`; a negative count: every one
  // until kNormal. The replies' faults above still apply on top.
  void SetCardFault(CardFault f, int count = -1);

  Snapshot State() const;
  unsigned char address() const { return address_; }
  // Every request noted since construction (State().received holds only the
  // last kReceivedKept): a log can tell the new ones by the count.
  std::uint64_t ReceivedCount() const { return received_count_; }
  const std::deque<std::string>& Received() const { return received_; }
  boost::posix_time::ptime Clock() const;

 private:
  struct Record {
    boost::gregorian::date date;
    unsigned char bytes[6];
  };
  enum class Item { kNone, kHeader, kRecord };

  // Each takes at most one unit from the start of p: returns the bytes used
  // (one when p[0] starts nothing), or 0 when more bytes must come first.
  int ParseOne(const unsigned char* p, std::size_t len, std::vector<unsigned char>& out);
  int ParseRequest(const unsigned char* p, std::size_t len, std::vector<unsigned char>& out);
  void HandleCommand(const Command& command, const unsigned char* block, std::vector<unsigned char>& out);
  // An addition (33-byte block) or a deletion (5-byte block), both checked.
  void HandleCardRequest(bool add, const unsigned char* block, std::vector<unsigned char>& out);
  void StartReadout(std::vector<unsigned char>& out);
  void SendNextItem(std::vector<unsigned char>& out);
  void Reply(std::vector<unsigned char> reply, bool is_ack, std::vector<unsigned char>& out);
  void Note(std::string what);

  unsigned char address_;
  boost::posix_time::ptime clock_base_;  // controller clock at real_base_
  boost::posix_time::ptime real_base_;
  int clock_set_count_ = 0;

  std::vector<unsigned char> pending_;  // bytes not yet taken as a unit; never longer than one request
  std::deque<Record> records_;
  std::map<std::uint32_t, Card> cards_;
  std::deque<std::string> received_;
  std::uint64_t received_count_ = 0;

  // Readout in progress: `readout_total_` records promised by the count
  // reply, `readout_released_` of them acknowledged so far.
  bool readout_active_ = false;
  std::size_t readout_total_ = 0;
  std::size_t readout_released_ = 0;
  Item last_item_ = Item::kNone;
  bool header_sent_ = false;
  boost::gregorian::date header_date_;

  Fault fault_ = Fault::kNone;
  int fault_count_ = 0;
  CardFault card_fault_ = CardFault::kNormal;
  int card_fault_count_ = 0;  // negative: until kNormal
  std::uint64_t card_requests_ = 0;
  std::map<std::uint32_t, std::uint64_t> card_requests_by_id_;
};

// "2024-03-05 14:07:09"; empty for a special time.
std::string ClockText(const boost::posix_time::ptime& t);
const char* FaultName(ControllerSim::Fault f);
// "none", "silence", "garbage", "wrong-ack", "truncate"; false when unknown.
bool ParseFaultName(const std::string& text, ControllerSim::Fault* f);
