#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include "device/uni_data_device.h"
#include "door/clock_sanity.h"
#include "door/door_constants.h"
#include "door/door_event_spool.h"
#include "door/door_tavo_data.h"
#include "door/event/hxwpa31_event.h"
#include "door/event/unacked_record.h"
#include "door/reply_state.h"
#include "framework/qel_spdevice.h"
#include "store/database.h"

// One door access controller on a multi-drop RS-485 line.
//
// Store health. Whenever one of its figures changes (never just because a
// round passed), the device writes a JSON object to the daemon's cache with
// SaveCache under "<data_id>:store_health" (door_constants::kStoreHealthSuffix), so that a
// host that knows only the framework can show how its event store fares:
//   "last_error"           text of the latest failed save attempt ("" if none)
//   "last_error_time"      its local time, "YYYY-MM-DD HH:MM:SS" ("" if none); for
//                          an error that repeats, the time it began
//   "store_ok"             whether the latest save attempt committed
//   "refused_records"      swipe records left unacknowledged in the controller
//                          because their save failed (counted since start)
//   "waiting_door_events"  door openings and closings kept in memory until
//                          the store takes them
//   "file_change"          what last happened to the database file while the
//                          device had it open (deleted, replaced) and what the
//                          store did about it ("" if nothing); also logged
//   "file_change_time"     its local time ("" if none)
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
  // Door events kept while the store fails; beyond this the oldest is dropped.
  static constexpr std::size_t kMaxWaitingDoorEvents = 1000;
  // The retry of waiting door events backs off while the store keeps
  // failing: the first comes this long after a failed save, each later one
  // twice as long after the last, up to the longest; a save that commits
  // starts it over. Every attempt still prints its line.
  static constexpr std::chrono::seconds kFirstRetryDelay{1};
  static constexpr std::chrono::seconds kLongestRetryDelay{60};
  // A swipe record that cannot be genuine is believed when it has come back
  // unchanged this many times running (see OnReadoutItem).
  static constexpr int kSuspectRecordSightings = 3;

  DoorTavo();
  ~DoorTavo() override;

  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& written) override;
  void RoundDone() override;
  int InitSetting(const Json::Value& settings) override;
  int RefreshStatus() override;
  int process(unsigned char* buf, unsigned int len) override;

  // Locking. process() and DeviceIoControl() hold mutex_ from start to end.
  // RefreshStatus() holds it around the poll only (the hold-off check, the
  // host's RefreshStatus, state_ and the poll on the wire: the poll rewrites
  // state_ and tx_buf_, which a DeviceIoControl on another host thread also
  // writes), not around the door contact's save, so a request is never held
  // up by a save waiting out a locked file. The reading itself is written
  // into door_data_ under mutex_ for a moment (ShowDoorReading), as is the
  // copy OnDiChange caches (DoorBlock): RoundDone publishes door_data_ from
  // inside process(). mutex_ is not recursive: nothing called from inside
  // them takes it again.
  //
  // store_mutex_ guards what saves share (waiting_door_events_, the store
  // health, the retry back-off) and is held for a whole save (WriteEvents),
  // so the poll cycle's door-event save and process()'s swipe save take
  // turns. It is taken after mutex_ (process() saves with mutex_ held) and
  // never the other way round.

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
  // Reads the door contact (ReadDoorContact) into door_data_, stores an opening or closing
  // when it changed, and caches the block under cache_key_. Nothing in the
  // device's own cycle calls it, and it takes no lock: a caller calls it on
  // the thread that drives the device, between exchanges, never beside
  // process(), DeviceIoControl() or RefreshStatus(). A transition the store
  // refuses waits in memory (see SaveDoorTransition); door_open_ and the
  // cache are updated all the same, so it is not reported again at the next
  // reading.
  void OnDiChange();

  // XOR of buf[pos] .. buf[len - 1]; `len` is an end index. 0 when pos >= len
  // (and, in the char form the daemon's interface names, when pos < 0). The
  // device computes its check bytes with the byte form.
  static unsigned char genCheckNum(const unsigned char* buf, std::size_t pos, std::size_t len);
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
  // Sent from the constants of protocol_bytes.h, not from ack_byte_ and
  // end_byte_: two members are not a two-byte array, however they are laid
  // out. The members keep the values for whoever reads them.
  void SendTwoByteAck();  // 26 FA, pause
  void SendOneByteAck();  // 26, pause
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
  // Event saving (event_saving.cpp). One save, with store_mutex_ held
  // throughout (the caller must not hold it): up to `attempts` attempts
  // within `time_limit` in all (waiting for another connection's write lock
  // included), each writing the waiting door events and then `event` (when
  // not null) in one transaction. True when that committed. After a failure
  // `refusal` says what becomes of `event`, the retries back off, and the
  // store health is published once.
  enum class Refusal {
    kDropped,                  // the design's lost event: only the health says so
    kKeepDoorEvent,            // it joins the waiting door events
    kLeaveRecordInController,  // a swipe record left unacknowledged: counted as refused
  };
  // A swipe record's save (SaveSwipeRecord): its bytes and date header for
  // door_unacked_record, and whether it may be the controller's re-send of
  // the record named there (see WriteSwipe). `resent` says, after a commit,
  // that it was: acknowledged, not stored again.
  struct SwipeSave {
    UnackedRecord row;
    bool may_be_resent = false;
    bool resent = false;
  };
  bool WriteEvents(hxwpa31_event* event, int attempts, std::chrono::milliseconds time_limit,
                   Refusal refusal = Refusal::kDropped, SwipeSave* swipe = nullptr);
  // Inside WriteEvents' transaction: the swipe record and its row, or
  // nothing when it is the re-send; true when its event was written.
  bool WriteSwipe(hxwpa31_event& event, SwipeSave& swipe);
  // Inside WriteEvents' transaction: which of the door events read back
  // from the spool are in the table already.
  std::vector<bool> ReplayedAlreadyStored();
  // The acknowledgement of a swipe record went out: door_unacked_record's
  // row names a record the controller no longer holds, and the next save or
  // round clears it. Takes store_mutex_.
  void RecordAcknowledged();
  // A failed save left door events waiting: the next retry waits longer.
  // Needs store_mutex_ held.
  void BackOffRetries();
  // This device's record of a door event.
  hxwpa31_event MakeEvent(int type, std::string card, std::string reason, boost::posix_time::ptime time) const;
  // One attempt at the waiting door events, if any and if the back-off lets
  // it; true when none is left.
  bool RetryWaitingDoorEvents();
  // Stores a door opening or closing at the current time, records it in
  // door_open_ and caches the block under the plain data id at once, the
  // entry a restart starts from. One the store refuses is kept, with its
  // time, and written before anything else by a later save or
  // RefreshStatus(). Takes mutex_ for the block's copy (DoorBlock), so it is
  // never called with mutex_ or store_mutex_ held.
  void SaveDoorTransition(bool opened);

  // Door events waiting for the store, and the store health entry
  // (store_faults.cpp). All but LogUnsavedDoorEvents, which takes it,
  // need store_mutex_ held.
  // Keeps a refused door event: in the spool first, then in memory.
  void KeepWaitingDoorEvent(const hxwpa31_event& event);
  // The spool beside the database: named for this device and read back
  // (once, by InitSetting, when the data id is known), so that its door
  // events are stored before anything else; emptied when they are.
  void LoadSpool();
  void ClearSpool();
  // A failure of the spool ("" once it works again); logged once.
  void NoteSpoolError(const std::string& error);
  // A failed save attempt; `what` is the exception's text.
  void NoteStoreFailure(const char* what);
  void NoteStoreSuccess();
  // Logs and keeps what the store found had happened to the database file
  // (store::database::take_file_change), when anything did.
  void NoteFileChange();
  // A commit of `door_events` door events and `records` swipe records.
  void NoteStored(std::size_t door_events, std::size_t records);
  // Writes the health entry when a figure changed since it was last written.
  void PublishStoreHealth();
  // At a clean stop: one log line per door event still waiting.
  void LogUnsavedDoorEvents();
  // "time:... reader_channel:... type:... card:... reason:..." of a record.
  static std::string DescribeEvent(const hxwpa31_event& event);

  // The door contact (door_contact.cpp). The input's value, read once per
  // RefreshStatus and per OnDiChange: ReadDi's low byte as a signed 8-bit
  // value, as door_data_ byte 4 holds it.
  static constexpr std::int8_t kContactClosed = 0;
  static constexpr std::int8_t kContactOpen = 1;
  std::int8_t ReadDoorContact();
  // What a reading that is neither open nor closed (a failed read) means.
  // The poll cycle counts it as closed (kCountsAsClosed): it follows the
  // contact every round, and a door whose input fails must not stay shown
  // open for ever. OnDiChange records nothing for it (kRecordsNothing): it
  // answers a change notification, and stores only a state it can name.
  enum class FailedRead { kCountsAsClosed, kRecordsNothing };
  // The door state a reading calls to record, when it differs from
  // door_open_; nullopt when there is nothing to record.
  std::optional<bool> TransitionFor(std::int8_t reading, FailedRead rule) const;
  // Writes a reading into door_data_ (and, for a poll, clears poll_state),
  // under mutex_.
  void ShowDoorReading(std::int8_t reading, bool polled);
  // A copy of door_data_, taken under mutex_.
  DoorTavo_Data_t DoorBlock();

  // Poll cycle (poll_cycle.cpp).
  // Door contact -> door_data_, transition events; true when it saved one.
  // Takes no lock around the save.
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
  // Why the swipe record at rx_buf_ cannot be one the controller holds (an
  // hour past 24 or a minute past 59, no valid date under its date header),
  // or nullptr when it can. Reason codes outside the
  // table are the controller's own and do not count.
  const char* ImplausibleRecord() const;
  // Whether the swipe record at rx_buf_ is to be handled as the controller's.
  // A line garble that reaches the device makes such records, and storing
  // or dropping one would acknowledge it, which deletes the real record in
  // the controller: so the first sighting is not believed, and only one that
  // comes back unchanged kSuspectRecordSightings times running is, so a
  // controller that really holds it can still be read out. Logged once.
  bool BelievedRecord();
  // STIMER frame and the clock block of `now`, when `now` is plausible
  // (door/clock_sanity.h) and the host does not hold its clock suspect;
  // otherwise nothing goes out, the skip is logged once for each reason and
  // shown in the clock health entry. True when the setting was sent
  // (clock_sanity.cpp).
  bool SendClockSetting(const boost::posix_time::ptime& now);
  std::string ClockSettingHeldBack(const boost::posix_time::ptime& now);
  // Turns the 6-byte swipe record at rx_buf_ into a stored event; false when
  // the store refused it. Throws what the date throws.
  bool SaveSwipeRecord();
  // A swipe record's acknowledgement went out (`last`: the readout's last).
  void AfterAcknowledgement(bool last);

  // Control requests: the dispatch and the door opening
  // (control_requests.cpp), the card-list requests it calls (card_list.cpp),
  // and the request text helpers both use (request_text.cpp).
  static constexpr int kOpenDoorCode = door_constants::kOpenDoorCode;
  static constexpr int kIgnoredCode = door_constants::kIgnoredCode;
  static constexpr int kAddCardCode = door_constants::kAddCardCode;
  static constexpr int kDeleteCardCode = door_constants::kDeleteCardCode;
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
  // Any other code: ctrl_result_ as the last request and its reply left it.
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

  // Store faults, under store_mutex_.
  std::mutex store_mutex_;
  std::deque<hxwpa31_event> waiting_door_events_;
  // Their copy on disk; how many at the front were read back from it at the
  // start (and may have been committed by the run that stopped); its last
  // failure.
  DoorEventSpool spool_;
  std::size_t replayed_ = 0;
  std::string spool_error_;
  // door_unacked_record's row for this door names an acknowledged record.
  bool row_stale_ = false;
  // The retry back-off: the current delay (0 while the store works) and
  // when the last failed save ended.
  std::chrono::seconds retry_delay_{0};
  boost::posix_time::ptime last_failure_;
  struct StoreHealth {
    std::string last_error;
    std::string last_error_time;
    bool store_ok = true;
    std::uint64_t refused_records = 0;
    std::size_t waiting_door_events = 0;
    std::string file_change;
    std::string file_change_time;
    std::uint64_t stored_records = 0;
    std::uint64_t stored_door_events = 0;
    std::uint64_t failed_saves = 0;
    std::string last_stored_time;
    std::int64_t last_stored_unix = 0;
    bool operator==(const StoreHealth& o) const {
      return last_error == o.last_error && last_error_time == o.last_error_time && store_ok == o.store_ok &&
             refused_records == o.refused_records && waiting_door_events == o.waiting_door_events &&
             file_change == o.file_change && file_change_time == o.file_change_time &&
             stored_records == o.stored_records && stored_door_events == o.stored_door_events &&
             failed_saves == o.failed_saves && last_stored_time == o.last_stored_time &&
             last_stored_unix == o.last_stored_unix;
    }
  };
  StoreHealth store_health_;
  StoreHealth published_health_;

  // The suspect swipe record last seen (BelievedRecord), with the date it
  // was read under, and how many times running it came.
  struct SuspectRecord {
    unsigned char bytes[6] = {};
    int year = 0, month = 0, day = 0;
    int sightings = 0;
    bool Same(const SuspectRecord& o) const;
  };
  SuspectRecord suspect_;
  // The re-send rule (WriteSwipe), under mutex_: the latest date header's
  // bytes, whether no swipe record of this readout was handled yet, and
  // whether the last commit of a swipe record may not have been acknowledged
  // (true from construction: the run before may have stopped in between).
  unsigned char date_header_[3] = {};
  bool first_record_of_readout_ = false;
  bool unacked_commit_ = true;
  // Clock settings held back for an implausible local clock.
  ClockHealth clock_health_;
};
