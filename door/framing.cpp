/*
 * Builds the controller's command frames and clock block and sends them, with the address byte
 * under one parity and data under another. SendCommand assembles its frame in the shared tx_buf_,
 * so nothing else may rewrite that buffer until the frame is sent.
 */
#include <algorithm>
#include <cstddef>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "door/command_table.h"
#include "door/door_tavo.h"

// XORs buf[pos] up to buf[len - 1]: `len` is an end index, not a count, so pos 1 and len 4 cover
// three bytes. An empty range gives 0.
unsigned char DoorTavo::genCheckNum(const unsigned char* buf, std::size_t pos, std::size_t len) {
  unsigned char check = 0;
  for (std::size_t i = pos; i < len; ++i) check = static_cast<unsigned char>(check ^ buf[i]);
  return check;
}

char DoorTavo::genCheckNum(char* buf, int pos, int len) {
  // A negative pos must stop here, as the cast to size_t would make it huge.
  if (pos < 0 || pos >= len) return 0;
  return static_cast<char>(genCheckNum(reinterpret_cast<const unsigned char*>(buf), static_cast<std::size_t>(pos),
                                       static_cast<std::size_t>(len)));
}

void DoorTavo::BuildFrame(unsigned char code) {
  const unsigned char* head = door_command::Head(code);
  tx_buf_[0] = door_command::kFrameStart;
  std::copy(head, head + door_command::kHeadSize, tx_buf_ + 1);
  // The check covers the head alone, without the start byte.
  tx_buf_[9] = genCheckNum(head, 0, door_command::kHeadSize);
}

void DoorTavo::BuildClockBlock(const boost::posix_time::ptime& now, unsigned char block[8]) {
  const boost::gregorian::date d = now.date();
  const boost::posix_time::time_duration tod = now.time_of_day();
  // Gives the year within its century for 2000 to 2099: 2024 & 0xFF is 232, plus 48 is 280, and
  // the last mask leaves 24.
  block[0] = static_cast<unsigned char>(((d.year() & 0xFF) + 48) & 0xFF);
  block[1] = static_cast<unsigned char>(d.month());
  block[2] = static_cast<unsigned char>(d.day());
  // Boost counts Sunday as 0, so the block carries 1 for Sunday to 7 for Saturday.
  block[3] = static_cast<unsigned char>(d.day_of_week().as_number() + 1);
  block[4] = static_cast<unsigned char>(tod.hours());
  block[5] = static_cast<unsigned char>(tod.minutes());
  block[6] = static_cast<unsigned char>(tod.seconds());
  block[7] = genCheckNum(block, 0, 7);
}

void DoorTavo::SendAddress() { SendParityData(reinterpret_cast<const unsigned char*>(&door_addr_), 1, kAddressParity); }

void DoorTavo::SendUnit(const unsigned char* data, unsigned int len) { SendParityData(data, len, kDataParity); }

void DoorTavo::Pause() { SendDelayData(send_delay_ms_); }

void DoorTavo::SendEmptyBlock() {
  unsigned char block[2] = {0x00, 0x00};
  block[1] = genCheckNum(block, 0, 1);
  SendUnit(block, 2);
}

void DoorTavo::SendTwoByteAck() {
  SendUnit(door_command::kTwoByteAck, sizeof door_command::kTwoByteAck);
  Pause();
}

void DoorTavo::SendOneByteAck() {
  SendUnit(&door_command::kAck, 1);
  Pause();
}

void DoorTavo::SendCommand(unsigned char code) {
  BuildFrame(code);
  SendAddress();
  Pause();
  SendUnit(tx_buf_, door_command::kFrameSize);
  Pause();
}
