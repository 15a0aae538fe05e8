#pragma once

#include <memory>

#include "runner/gpio_inputs.h"

namespace qelhost {

// A line of the kernel's GPIO character device through libgpiod (v1 API),
// requested for both edges as consumer "qelhost". Throws std::runtime_error
// naming the chip and line when it cannot be had.
std::unique_ptr<GpioLine> OpenGpiodLine(const GpioInputConfig& config);

}  // namespace qelhost
