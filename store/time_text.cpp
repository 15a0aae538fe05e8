#include "store/time_text.h"

namespace store {

std::optional<std::string> time_to_text(const boost::posix_time::ptime&) { return std::nullopt; }
boost::posix_time::ptime time_from_text(const std::optional<std::string>&) { return {}; }

}  // namespace store
