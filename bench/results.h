#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The benchmarks' figures, each beside the reference it is judged by.
//
// One row per figure. A section of the benchmark program adds its rows with
// Add(); the program prints them all as one table and writes them as JSON.
// A row's fields:
//   group      the section: "store", "concurrency", "decode", "memory", "cache"
//   name       what was measured, e.g. "SaveDoorEvent, WAL: time per event"
//   figure     the measured value, in `unit`
//   reference  what the figure is judged against, measured in the same run
//              where it can be (or a fixed target, said in its name), in the
//              same unit
//   ratio      figure / reference (absent when the reference is 0)
//   target     the goal, as text ("ratio <= 1.10", "figure <= 1"), empty
//              when the row only informs
//   met        whether the target is met; absent without a target
// JSON: {"date", "cores", "rows": [{"group", "name", "figure", "unit",
// "reference_name", "reference", "ratio", "target", "met"}, ...]}, with null
// for an absent ratio or met.
struct ResultRow {
  std::string group;
  std::string name;
  double figure = 0;
  std::string unit;
  std::string reference_name;
  double reference = 0;
  std::string target;
  std::optional<bool> met;

  std::optional<double> ratio() const;
};

// A target on a row, for Add().
struct Target {
  enum class On { kNone, kRatio, kFigure, kRatioFloor };
  On on = On::kNone;
  double limit = 0;  // the most the ratio or figure may be; for kRatioFloor, the least the ratio may be

  static Target None() { return {}; }
  static Target RatioAtMost(double limit) { return {On::kRatio, limit}; }
  static Target FigureAtMost(double limit) { return {On::kFigure, limit}; }
  // For a rate, where more is better.
  static Target RatioAtLeast(double limit) { return {On::kRatioFloor, limit}; }
};

class Results {
 public:
  // Adds a row and prints it at once, so a long run shows its progress.
  void Add(const std::string& group, const std::string& name, double figure, const std::string& unit,
           const std::string& reference_name, double reference, Target target = Target::None());

  const std::vector<ResultRow>& rows() const { return rows_; }
  void PrintTable(std::ostream& out) const;
  // Throws std::runtime_error when the file cannot be written.
  void WriteJson(const std::string& path) const;

 private:
  std::vector<ResultRow> rows_;
};
