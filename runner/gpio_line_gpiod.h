#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runner/gpio_inputs.h"

namespace qelhost {

// A line of the kernel's GPIO character device through libgpiod (v1 API),
// requested for both edges as consumer "qelhost". Throws std::runtime_error
// naming the chip and line when it cannot be had.
std::unique_ptr<GpioLine> OpenGpiodLine(const GpioInputConfig& config);

// Why `config`'s chip or line is not there on this unit, or nullopt. Looks
// without requesting the line, so it can be asked while a runner holds it.
// `where` names the entry in the file ("site.json: gpio_inputs[0]").
std::optional<std::string> GpiodLineProblem(const GpioInputConfig& config, const std::string& where);

}  // namespace qelhost
