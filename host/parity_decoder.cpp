#include "host/parity_decoder.h"

std::size_t ParityDecoder::Decode(const unsigned char* in, std::size_t n, unsigned char* out, unsigned char* errors) {
  std::size_t produced = 0;
  auto emit = [&](unsigned char byte, bool bad) {
    out[produced] = byte;
    errors[produced] = bad ? 1 : 0;
    ++produced;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = in[i];
    switch (state_) {
      case State::kPlain:
        if (c == 0xFF) {
          state_ = State::kAfterFF;
        } else {
          emit(c, false);
        }
        break;
      case State::kAfterFF:
        if (c == 0xFF) {
          emit(0xFF, false);
          state_ = State::kPlain;
        } else if (c == 0x00) {
          state_ = State::kAfterFF00;
        } else {
          // The kernel never sends this: the FF is a marker gone wrong, the
          // byte after it is flagged since the stream is not to be trusted.
          // (Never more characters out than bytes in.)
          emit(c, true);
          state_ = State::kPlain;
        }
        break;
      case State::kAfterFF00:
        emit(c, true);
        state_ = State::kPlain;
        break;
    }
  }
  return produced;
}
