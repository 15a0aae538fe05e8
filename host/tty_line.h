#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "framework/serial_line.h"
#include "host/parity_decoder.h"
#include "host/parity_guard.h"
#include "host/rs485_mode.h"
#include "host/tty_error.h"

// A serial line the host can also read from: the port thread waits for reply
// bytes on it.
class DuplexLine : public SerialLine {
 public:
  // Waits up to `timeout_ms` for bytes and returns as soon as any are there,
  // with as many as are available (at most `cap`). 0 on timeout, -1 when the
  // line is closed or failed.
  virtual long Read(unsigned char* buf, std::size_t cap, int timeout_ms) = 0;
  // Read, also telling which bytes arrived with a parity error: `errors`
  // (room for `cap` flags) gets 1 for such a byte and 0 for a good one. A
  // line that cannot tell reports every byte good.
  virtual long ReadChecked(unsigned char* buf, unsigned char* errors, std::size_t cap, int timeout_ms) {
    const long n = Read(buf, cap, timeout_ms);
    if (n > 0) std::memset(errors, 0, static_cast<std::size_t>(n));
    return n;
  }
  // Throws away whatever has been received and not read yet; returns how
  // many bytes that was (late replies of an earlier exchange).
  virtual std::size_t Discard() = 0;
  // The device path or another name for messages.
  virtual std::string Name() const = 0;
};

// A real serial port (or a pseudo-terminal standing in for one), raw mode,
// 8 data bits, mark parity for PARITY_MARK and space parity for PARITY_SPACE
// (PARENB|CMSPAR, PARODD for mark).
class TtyLine : public DuplexLine {
 public:
  // What Open found out about the port's parity support.
  enum class ParitySupport {
    kUnknown,
    kFull,    // the settings read back hold mark and space parity
    kPseudo,  // a pseudo-terminal: the kernel ignores parity, bytes pass as they are
  };

  // Whether received bytes have their parity checked. The controllers'
  // reply parity is not fixed anywhere, so kAuto checks on a real port and
  // turns checking off by itself when the first replies fail throughout
  // (see ParityGuard); a pseudo-terminal carries no parity, so kAuto does
  // not check there. kOn and kOff force it.
  enum class ParityCheck { kAuto, kOn, kOff };

  // Port options beyond the speed.
  struct Options {
    ParityCheck parity_check = ParityCheck::kAuto;
    Rs485Config rs485;
    // Where the line reports what it found or decided on its own (the
    // RS-485 mode read back, checking turned off); may be empty.
    std::function<void(const std::string&)> notice;
  };

  // What receiving has seen of parity so far.
  struct ParityStats {
    bool checking = false;              // bytes are checked now
    std::uint64_t failed_bytes = 0;     // received with a parity error
    std::uint64_t failed_units = 0;     // reads that held at least one
    std::uint64_t auto_turned_off = 0;  // times kAuto gave up checking
  };

  // A pseudo-terminal is accepted without parity unless
  // `accept_pseudo_terminal` is false; then it is judged like the real port
  // it stands in for, whose driver has dropped the parity.
  TtyLine(std::string path, int baud, bool accept_pseudo_terminal = true);
  TtyLine(std::string path, int baud, Options options, bool accept_pseudo_terminal = true);
  ~TtyLine() override;

  // Opens and configures the port. Throws TtyError naming the device when the
  // port cannot be opened, the speed is not supported, or a real port does
  // not keep mark/space parity (many USB adapters silently drop CMSPAR), or
  // an RS-485 mode was asked for that the driver does not have.
  // Opening an open line is harmless and returns true.
  bool Open() override;
  void Close() override;
  bool IsOpen() const override;

  // Switches the parity when it differs from the current one with
  // tcsetattr(TCSADRAIN), so bytes still queued leave with the parity they
  // were written with, then writes everything.
  bool Write(const unsigned char* data, std::size_t len, EnumParity parity) override;
  // Waits until everything written has left the port, then sleeps: the next
  // byte goes out no earlier than `ms` later.
  void Pause(int ms) override;

  // Bytes that failed the parity check are handed out as data, unflagged.
  long Read(unsigned char* buf, std::size_t cap, int timeout_ms) override;
  long ReadChecked(unsigned char* buf, unsigned char* errors, std::size_t cap, int timeout_ms) override;
  std::size_t Discard() override;
  std::string Name() const override { return path_; }

  ParitySupport parity_support() const;
  ParityStats parity_stats() const;

  // termios speed constant for a baud rate; false when there is none.
  static bool SpeedFor(int baud, unsigned int& speed);

 private:
  bool ApplyParityLocked(EnumParity parity, int when);
  bool SetCheckingLocked(bool on);
  void CloseLocked();
  void JudgeUnit(std::size_t bytes, std::size_t failed);
  void Notice(const std::string& text) const;

  const std::string path_;
  const int baud_;
  const bool accept_pseudo_terminal_;
  const Options options_;
  mutable std::mutex mutex_;
  // This descriptor set the terminal's exclusive flag, so its close clears
  // it; a failed claim leaves another holder's flag alone.
  bool claimed_ = false;
  // Read runs on the port thread only, so the decoder and the guard are
  // the reader's; the stats are shared under mutex_.
  ParityDecoder decoder_;
  ParityGuard guard_;
  ParityStats stats_;
  int fd_ = -1;
  EnumParity parity_ = PARITY_NONE;
  ParitySupport support_ = ParitySupport::kUnknown;
};
