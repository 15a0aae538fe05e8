#include "host/rs485_mode.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "host/tty_error.h"

namespace {

const char* Level(bool high) { return high ? "high" : "low"; }

}  // namespace

std::string ApplyRs485(int fd, const std::string& path, const Rs485Config& config) {
  struct serial_rs485 want;
  std::memset(&want, 0, sizeof want);
  want.flags = SER_RS485_ENABLED;
  if (config.rts_on_send) want.flags |= SER_RS485_RTS_ON_SEND;
  if (config.rts_after_send) want.flags |= SER_RS485_RTS_AFTER_SEND;
  want.delay_rts_before_send = static_cast<__u32>(config.delay_before_ms);
  want.delay_rts_after_send = static_cast<__u32>(config.delay_after_ms);
  if (ioctl(fd, TIOCSRS485, &want) != 0) {
    const int error = errno;
    // Drivers without the mode answer ENOTTY or EINVAL; an emulator that
    // does not pass the request on (qemu-user) answers ENOSYS.
    if (error == ENOTTY || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
      throw TtyError("serial port " + path + " has no kernel RS-485 mode (TIOCSRS485: " + std::strerror(error) +
                     "); remove the port's \"rs485\" key and use an adapter that switches direction itself");
    }
    throw TtyError("cannot set the RS-485 mode of " + path + ": " + std::strerror(error));
  }
  struct serial_rs485 got;
  std::memset(&got, 0, sizeof got);
  if (ioctl(fd, TIOCGRS485, &got) != 0) {
    throw TtyError("cannot read back the RS-485 mode of " + path + ": " + std::strerror(errno));
  }
  if ((got.flags & SER_RS485_ENABLED) == 0) {
    throw TtyError("serial port " + path + " did not keep the RS-485 mode it was given");
  }
  // Drivers round the delays and may drop a flag they cannot do; the log
  // shows what the port really does.
  return std::string("RS-485 mode on: RTS ") + Level(got.flags & SER_RS485_RTS_ON_SEND) + " while sending, " +
         Level(got.flags & SER_RS485_RTS_AFTER_SEND) + " after; delays " + std::to_string(got.delay_rts_before_send) +
         " ms before, " + std::to_string(got.delay_rts_after_send) + " ms after";
}
