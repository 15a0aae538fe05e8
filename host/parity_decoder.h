#pragma once

#include <cstddef>

// Undoes the kernel's marking of received bytes when a port reads with
// INPCK|PARMRK (and without IGNPAR or ISTRIP): a byte that failed the
// parity check arrives as FF 00 <byte>, a break as FF 00 00, and a
// literal FF doubled as FF FF; everything else as it is. A marker may be
// split over two reads, so the decoder keeps what it has seen of one.
class ParityDecoder {
 public:
  // Decodes `n` raw bytes into `out` and `errors` (each with room for `n`;
  // `out` may be `in`, since each character is written no earlier than its
  // own raw byte):
  // one byte per received character, with errors[i] 1 when it failed the
  // parity check (or was a break). Returns how many characters were
  // written; fewer than `n` when markers were taken off or one is still
  // incomplete at the end; never more than `n`.
  std::size_t Decode(const unsigned char* in, std::size_t n, unsigned char* out, unsigned char* errors);

  // Forgets a marker begun in an earlier read (the port was flushed or
  // reconfigured).
  void Reset() { state_ = State::kPlain; }

  // True while the last read ended inside a marker.
  bool Pending() const { return state_ != State::kPlain; }

 private:
  enum class State { kPlain, kAfterFF, kAfterFF00 };
  State state_ = State::kPlain;
};
