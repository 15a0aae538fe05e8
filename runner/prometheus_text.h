#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace qelhost {

// One sample of a family: its labels in the order written (values are
// escaped when written) and its value, already as text.
struct PrometheusSample {
  std::vector<std::pair<std::string, std::string>> labels;
  std::string value;
};

// A metric family: its whole name, "counter" or "gauge", its help text and
// its samples.
struct PrometheusFamily {
  std::string name;
  const char* type = "gauge";
  std::string help;
  std::vector<PrometheusSample> samples;
};

// The families in the Prometheus text exposition format 0.0.4, in order:
// HELP and TYPE lines, then every sample, NAME{KEY="VALUE",...} VALUE (no
// braces without labels). A family without samples is left out: a figure
// that is not there is not shown as 0.
std::string PrometheusText(const std::vector<PrometheusFamily>& families);

// A label value with backslash, double quote and newline escaped.
std::string PrometheusLabel(const std::string& value);

// A value as the exposition writes it: a whole number as an integer, any
// other as its shortest text; true and false as 1 and 0.
std::string PrometheusNumber(double value);
std::string PrometheusNumber(const Json::Value& value);

}  // namespace qelhost
