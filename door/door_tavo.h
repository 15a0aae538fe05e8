#pragma once

#include <cstdint>
#include <ctime>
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
class DoorTavo : public UniDataDevice<DoorTavo_Data_t, QelSPDevice, 4556> {
 public:
  // Block-type code of the published door block.
  static constexpr int kDoorBlockCode = 5001;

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
  // Writes one record in its own transaction on the calling thread; on
  // success event.id holds the new row id. Called by process() for every
  // swipe record (mutex_ held) and by the overload below; takes no lock of its
  // own. A failed attempt is rolled back and prints one line
  // ("SaveDoorEvent odb::exception:" or "SaveDoorEvent std::exception:" and
  // the exception's text); after the fourth the event is dropped and the
  // caller is not told. Only an exception that is no std::exception passes.
  void SaveDoorEvent(hxwpa31_event& event);
  // Builds this device's record (data id, bus address as the reader channel)
  // from the event kind, card number, reason and time, and writes it as
  // above, failures included. Called for door-contact transitions from
  // RefreshStatus() (mutex_ held) and from OnDiChange() (whatever its caller
  // holds); takes no lock of its own.
  void SaveDoorEvent(int type, std::string card, std::string reason, boost::posix_time::ptime time);
  // Reads the door contact into door_data_, stores an opening or closing
  // when it changed, and caches the block under cache_key_. Nothing in the
  // device's own cycle calls it, and it takes no lock: a caller calls it on
  // the thread that drives the device, between exchanges, never beside
  // process(), DeviceIoControl() or RefreshStatus(). A failed save is only
  // printed (see above): door_open_ and the cache are updated all the same,
  // so a transition is not reported again at the next reading.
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

  // Stores a door opening or closing at the current time and records it in
  // door_open_ (event_saving.cpp).
  void SaveDoorTransition(bool opened);

  // Poll cycle (poll_cycle.cpp).
  void FollowDoorContact();  // door contact -> door_data_, transition events
  void SendPoll();           // address, pause, 00
  // Reply rules, one per awaited reply (reply_state_machine.cpp); each runs
  // with mutex_ held and returns process()'s result.
  int OnPollReply();
  int OnOpenDoorAck();
  int OnCardListAck();
  int OnRecordCount();
  int OnReadoutItem();
  int OnClockAck();
  void SendClockSetting();  // STIMER frame and the clock block of now
  // Turns the 6-byte swipe record at rx_buf_ into a stored event; throws
  // what the date or the store throws.
  void SaveSwipeRecord();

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
};
