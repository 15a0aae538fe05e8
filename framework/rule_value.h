#pragma once

#include <string>

// A threshold rule as the host fills it in for a round. A rule is active when
// `value` has reached `threshold` (op 0: value >= threshold, op 1:
// value <= threshold); the host reports a change of that state.
struct rule_value {
  std::string signal_name;
  std::string alarm_id;
  std::string signal_number;
  std::string description;
  float value = 0.0f;
  float threshold = 0.0f;
  int level = 0;
  int op = 0;
};
