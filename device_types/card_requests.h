#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qelhost {

// One card as an operator names it: the id the controller keys its list by,
// the card number text and the card's last valid day.
struct CardEntry {
  std::int64_t id = 0;
  std::string number;
  std::string end_date;  // "YYYY-MM-DD" once checked
};

// What a check found in one field of a card.
struct CardFinding {
  std::string field;  // "card_id", "card_number" or "end_date"
  std::string message;
  bool warning = false;  // a warning lets the card through
};

// A request as the device takes it through DeviceIoControl.
struct DeviceRequest {
  int code = 0;
  std::string input;
};

// How the controller took a request, as its device reports it.
enum class RequestOutcome { kAcknowledged, kRefused, kUnknown };

// What a device type's controllers hold in their card lists and how its
// device is asked to change them or to open the door. A device type whose
// controllers keep no card list has none (DeviceType::Cards() is null).
//
// Stateless: one instance serves every device of its type, from any thread.
class CardRequests {
 public:
  virtual ~CardRequests() = default;

  // Checks `card` against what the controller's card block can hold and
  // writes it back as it will be sent: the end date in "YYYY-MM-DD" whatever
  // form it came in, and with `truncate` a number longer than the block
  // holds cut to fit (a warning; without `truncate` an error). Findings with
  // warning == false refuse the card.
  virtual std::vector<CardFinding> Check(CardEntry& card, bool truncate) const = 0;

  // The requests for one checked card.
  virtual DeviceRequest Add(const CardEntry& card) const = 0;
  virtual DeviceRequest Delete(std::int64_t card_id) const = 0;
  virtual DeviceRequest OpenDoor() const = 0;

  // The request that reports how the controller took the request before it,
  // and what its reported value means. It must run on the port right after
  // that request's reply was taken, before any other request to the device.
  virtual DeviceRequest Report() const = 0;
  virtual RequestOutcome Outcome(std::int32_t reported) const = 0;

  // What one card addition costs on the line: the bytes it sends and the
  // pauses (milliseconds, in all) its device makes between them.
  virtual std::size_t AddRequestBytes() const = 0;
  virtual int AddRequestPausesMs() const = 0;
};

}  // namespace qelhost
