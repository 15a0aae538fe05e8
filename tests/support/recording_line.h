#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "framework/serial_line.h"

// A serial line that sends nothing and remembers everything: every write with
// its parity and every pause, in call order. Pauses return at once.
class RecordingLine : public SerialLine {
 public:
  struct Event {
    enum class Kind { kWrite, kPause };
    Kind kind;
    std::vector<unsigned char> bytes;  // kWrite
    EnumParity parity;                 // kWrite
    int ms;                            // kPause
  };

  bool Open() override;
  void Close() override;
  bool IsOpen() const override;
  bool Write(const unsigned char* data, std::size_t len, EnumParity parity) override;
  void Pause(int ms) override;

  std::vector<Event> Events() const;
  // One token per event, blank-separated: a write is "W<parity>:<hex bytes>",
  // a pause "P<ms>". A poll to address 5 reads "W3:05 P150 W4:00".
  std::string Transcript() const;
  // Every byte written, in order, without parities or pauses.
  std::vector<unsigned char> Bytes() const;
  int OpenCalls() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  bool open_ = false;
  int open_calls_ = 0;
};
