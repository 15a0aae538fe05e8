#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include "device/uni_data_device.h"
#include "door/door_tavo_data.h"
#include "door/event/hxwpa31_event.h"
#include "door/reply_state.h"
#include "framework/qel_spdevice.h"
#include "store/database.h"

// One door access controller on a multi-drop RS-485 line.
//
// Store health. Whenever one of its figures changes (never just because a
// round passed), the device writes a JSON object to the daemon's cache with
// SaveCache under "<data_id>:store_health" (kStoreHealthKeySuffix), so that a
// host that knows only the framework can show how its event store fares:
//   "last_error"           text of the latest failed save attempt ("" if none)
//   "last_error_time"      its local time, "YYYY-MM-DD HH:MM:SS" ("" if none); for
//                          an error that repeats, the time it began
//   "store_ok"             whether the latest save attempt committed
//   "refused_records"      swipe records left unacknowledged in the controller
//                          because their save failed (counted since start)
//   "waiting_door_events"  door openings and closings kept in memory until
//                          the store takes them
//   "stored_records"       swipe records stored (counted since start)
//   "stored_door_events"   door openings and closings stored (since start)
//   "failed_saves"         saves of a new event whose every attempt failed
//                          (since start; the per-round retries of waiting
//                          door events are not counted again)
//   "last_stored_time"     local time of the latest commit of an event,
//                          "YYYY-MM-DD HH:MM:SS" ("" if none), and
//   "last_stored_unix"     the same as seconds since 1970 (0 if none)
// Nothing is written before the first event is stored or a save fails.
class DoorTavo : public UniDataDevice<DoorTavo_Data_t, QelSPDevice, 4556> {
 public:
  // Block-type code of the published door block.
  static constexpr int kDoorBlockCode = 5001;
  // The cache key of the store health entry is the data id followed by this.
  static constexpr const char* kStoreHealthKeySuffix = ":store_health";
  // Door events kept while the store fails; beyond this the oldest is dropped.
  static constexpr std::size_t kMaxWaitingDoorEvents = 1000;

  DoorTavo();
  ~DoorTavo() override;

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& written) override;
  void RoundDone() override;
  int InitSetting(const Json::Value& settings) override;
  int RefreshStatus() override;
  int process(unsigned char* buf, unsigned int len) override;

  // Locking: process() and DeviceIoControl() hold mutex_ from start to end,
  // and so does RefreshStatus() (its poll rewrites state_ and tx_buf_, which
  // a DeviceIoControl on another host thread also writes). mutex_ is not
  // recursive: nothing called from inside them takes it again.

  // Sends the record request (GETINF) that starts a readout and sets state_
  // to reply_state::kRecordCount. Called only by process() when a poll reply
  // reports stored records, so mutex_ is held and must not be taken. Send
  // results are not examined; an exception from a send passes to process()'s
  // caller with mutex_ released.
  void CallDoorRecord();
  // Writes one record in its own transaction on the calling thread, after
  // the door events still waiting for the store (in the same transaction, in
  // their order); on success event.id holds the new row id. Called by the
  // swipe readout (mutex_ held) and by the overload below; takes no lock of
  // its own. A failed attempt is rolled back and prints one line
  // ("SaveDoorEvent odb::exception:" or "SaveDoorEvent std::exception:" and
  // the exception's text); the four attempts share one time limit of about
  // store::database::kBusyTimeoutMs, so a locked file holds the caller up
  // that long at most. After the fourth the record is not stored; the readout
  // then leaves it unacknowledged in the controller. Only an exception that
  // is no std::exception passes.
  void SaveDoorEvent(hxwpa31_event& event);
  // Builds this device's record (data id, bus address as the reader channel)
  // from the event kind, card number, reason and time, and writes it as
  // above, failures included. Takes no lock of its own.
  void SaveDoorEvent(int type, std::string card, std::string reason, boost::posix_time::ptime time);
  // Reads the door contact into door_data_, stores an opening or closing
  // when it changed, and caches the block under cache_key_. Nothing in the
  // device's own cycle calls it, and it takes no lock: a caller calls it on
  // the thread that drives the device, between exchanges, never beside
  // process(), DeviceIoControl() or RefreshStatus(). A transition the store
  // refuses waits in memory (see SaveDoorTransition); door_open_ and the
  // cache are updated all the same, so it is not reported again at the next
  // reading.
  void OnDiChange();

  // XOR of buf[pos] .. buf[len - 1]; `len` is an end index. 0 when pos >= len.
  static char genCheckNum(char* buf, int pos, int len);

 protected:
  // The address byte opens every request with mark parity; everything else
  // goes with space parity, so only the addressed controller listens.
  static constexpr EnumParity kAddressParity = PARITY_MARK;
  static constexpr EnumParity kDataParity = PARITY_SPACE;

  // Framing and the units of the request sequences (framing.cpp).
  // A command frame for `code` in tx_buf_[0..9].
  void BuildFrame(unsigned char code);
  // The 8-byte clock block for the local time `now`.
  static void BuildClockBlock(const boost::posix_time::ptime& now, unsigned char block[8]);
  void SendAddress();                                          // door_addr_, mark parity
  void SendUnit(const unsigned char* data, unsigned int len);  // space parity
  void Pause();                                                // send_delay_ms_
  void SendEmptyBlock();                                       // 00 00
  void SendTwoByteAck();                                       // 26 FA, pause
  void SendOneByteAck();                                       // 26, pause
  // Address, pause, the command frame of `code` (built in tx_buf_), pause:
  // the opening that every command request shares.
  void SendCommand(unsigned char code);

  // The first attempt of a save and up to three retries, with no pause of
  // their own between them: an attempt already waits out another
  // connection's write lock, so a retry only helps against failures that
  // waiting cannot cure.
  static constexpr int kSaveAttempts = 4;
  // The attempts of one save wait for a lock this long in all, not each: the
  // port thread that saves also drives the line.
  static constexpr std::chrono::milliseconds kSaveTimeLimit{store::database::kBusyTimeoutMs};
  // Event saving (event_saving.cpp). One save: up to `attempts` attempts
  // within `time_limit` in all (waiting for another connection's write lock
  // included), each writing the waiting door events and then `event` (when
  // not null) in one transaction. True when that committed; after a failure
  // the caller publishes the store health.
  bool WriteEvents(hxwpa31_event* event, int attempts, std::chrono::milliseconds time_limit);
  // This device's record of a door event.
  hxwpa31_event MakeEvent(int type, std::string card, std::string reason, boost::posix_time::ptime time) const;
  // One attempt at the waiting door events, if any; true when none is left.
  bool RetryWaitingDoorEvents();
  // Stores a door opening or closing at the current time and records it in
  // door_open_. One the store refuses is kept, with its time, and written
  // before anything else by a later save or RefreshStatus().
  void SaveDoorTransition(bool opened);

  // Door events waiting for the store, and the store health entry
  // (store_faults.cpp).
  void KeepWaitingDoorEvent(const hxwpa31_event& event);
  // A failed save attempt; `what` is the exception's text.
  void NoteStoreFailure(const char* what);
  void NoteStoreSuccess();
  // A swipe record whose save failed stays unacknowledged.
  void NoteRefusedRecord();
  // A commit of `door_events` door events and `records` swipe records.
  void NoteStored(std::size_t door_events, std::size_t records);
  // Writes the health entry when a figure changed since it was last written.
  void PublishStoreHealth();
  // At a clean stop: one log line per door event still waiting.
  void LogUnsavedDoorEvents();
  // "time:... reader_channel:... type:... card:... reason:..." of a record.
  static std::string DescribeEvent(const hxwpa31_event& event);

  // Poll cycle (poll_cycle.cpp).
  // Door contact -> door_data_, transition events; true when it saved one.
  bool FollowDoorContact();
  void SendPoll();  // address, pause, 00
  // Reply rules, one per awaited reply (reply_state_machine.cpp); each runs
  // with mutex_ held and returns process()'s result.
  int OnPollReply();
  int OnOpenDoorAck();
  int OnCardListAck();
  int OnRecordCount();
  int OnReadoutItem();
  int OnClockAck();
  void SendClockSetting();  // STIMER frame and the clock block of now
  // Turns the 6-byte swipe record at rx_buf_ into a stored event; false when
  // the store refused it. Throws what the date throws.
  bool SaveSwipeRecord();

  // Control requests (control_requests.cpp, card_list.cpp).
  static constexpr int kOpenDoorCode = 320;
  static constexpr int kIgnoredCode = 322;
  static constexpr int kAddCardCode = 324;
  static constexpr int kDeleteCardCode = 326;
  // Parses `in_len` bytes at `in` as JSON into `root`; false when the text is
  // not JSON or the buffer arguments are unusable.
  static bool ParseRequest(const void* in, int in_len, Json::Value& root);
  // True for a value the JSON library turns into text without throwing:
  // every kind but arrays and objects.
  static bool ReadableAsText(const Json::Value& value);
  // Each validates the whole request before anything goes out: -1 for an
  // invalid one (nothing sent, nothing changed), otherwise 0.
  int OpenDoor(const Json::Value& request, void* out, int out_len, int& written);
  int AddCard(const Json::Value& request);
  int DeleteCard(const Json::Value& request);
  int ReportResult(void* out, int out_len, int& written);

  // Members, in the order the device is laid out.
  std::shared_ptr<store::database> db_;
  std::int32_t send_delay_ms_;
  unsigned char tx_buf_[512];
  char door_addr_ = 0;
  std::int32_t di_id_ = 0;
  std::int32_t record_count_;
  std::int32_t state_;
  std::int32_t ctrl_result_ = ctrl_result::kNone;
  std::int32_t poll_count_;
  bool door_open_;
  DoorTavo_Data_t door_data_;
  struct tm record_tm_;
  std::string cache_key_;
  char ack_byte_;
  unsigned char end_byte_;
  std::mutex mutex_;

  // Store faults; used where saves run (under mutex_, or by OnDiChange's
  // caller between exchanges).
  std::deque<hxwpa31_event> waiting_door_events_;
  struct StoreHealth {
    std::string last_error;
    std::string last_error_time;
    bool store_ok = true;
    std::uint64_t refused_records = 0;
    std::size_t waiting_door_events = 0;
    std::uint64_t stored_records = 0;
    std::uint64_t stored_door_events = 0;
    std::uint64_t failed_saves = 0;
    std::string last_stored_time;
    std::int64_t last_stored_unix = 0;
    bool operator==(const StoreHealth& o) const {
      return last_error == o.last_error && last_error_time == o.last_error_time && store_ok == o.store_ok &&
             refused_records == o.refused_records && waiting_door_events == o.waiting_door_events &&
             stored_records == o.stored_records && stored_door_events == o.stored_door_events &&
             failed_saves == o.failed_saves && last_stored_time == o.last_stored_time &&
             last_stored_unix == o.last_stored_unix;
    }
  };
  StoreHealth store_health_;
  StoreHealth published_health_;
};
