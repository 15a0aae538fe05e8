#pragma once

#include <optional>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace store {

// Stored text of a time point: "YYYY-MM-DD HH:MM:SS", with ".ffffff" only
// when the fraction is not zero. not-a-date-time gives no text (NULL);
// an infinity throws store::special_value.
std::optional<std::string> time_to_text(const boost::posix_time::ptime& t);
// The inverse; no text gives not-a-date-time.
boost::posix_time::ptime time_from_text(const std::optional<std::string>& text);

}  // namespace store
