/*
 * Turns metric families into one text for a Prometheus scrape. PrometheusText walks families and
 * samples in the order given and escapes label values through PrometheusLabel, but writes each
 * sample's value as it stands, so callers format it first, for example with PrometheusNumber.
 */
#include "runner/prometheus_text.h"

#include <cmath>

#include <fmt/core.h>

namespace qelhost {

std::string PrometheusLabel(const std::string& value) {
  std::string out;
  // One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b.
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string PrometheusNumber(double value) {
  // The ranges JsonCpp takes a whole double to be an integer in, so a figure
  // reads the same here as in the status's JSON.
  if (std::isfinite(value) && std::trunc(value) == value) {
    // The upper bounds, 2^64 and 2^63, are excluded because casting a double outside the integer's
    // range is undefined. 5.0 gives "5"; 1e20 falls through to fmt, as do NaN and the infinities.
    if (value >= 0 && value < 18446744073709551616.0) return std::to_string(static_cast<std::uint64_t>(value));
    if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
      return std::to_string(static_cast<std::int64_t>(value));
    }
  }
  return fmt::format("{}", value);
}

std::string PrometheusNumber(const Json::Value& value) {
  if (value.isBool()) return value.asBool() ? "1" : "0";
  // Integers are taken before asDouble, which would round those above 2^53: 9007199254740993 would
  // lose its last digit.
  if (value.isUInt64()) return std::to_string(value.asUInt64());
  if (value.isInt64()) return std::to_string(value.asInt64());
  return PrometheusNumber(value.asDouble());
}

std::string PrometheusText(const std::vector<PrometheusFamily>& families) {
  std::string out;
  for (const PrometheusFamily& family : families) {
    if (family.samples.empty()) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", family.name, family.help, family.name, family.type);
    for (const PrometheusSample& sample : family.samples) {
      out += family.name;
      if (!sample.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < sample.labels.size(); ++i) {
          out += fmt::format("{}{}=\"{}\"", i == 0 ? "" : ",", sample.labels[i].first,
                             PrometheusLabel(sample.labels[i].second));
        }
        out += '}';
      }
      out += ' ' + sample.value + '\n';
    }
  }
  return out;
}

}  // namespace qelhost
