/*
 * Collects benchmark figures as rows, judges each against its target as it is added, and renders
 * the rows as a text table or a JSON file. Add() settles a row's target text and verdict once and
 * the outputs only read them back, while the ratio is worked out from figure and reference at each
 * use. Rows keep the order in which they were added.
 */
#include "bench/results.h"

#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <json/value.h>
#include <json/writer.h>

namespace {

std::string Number(double v) {
  std::ostringstream out;
  // Zero is kept out of the scientific branch and prints as 0.000. Otherwise 0.004 gives 4.00e-03,
  // 1.1 gives 1.100 and 1234.6 gives 1235.
  if (v != 0 && (v < 0.01 && v > -0.01)) {
    out << std::scientific << std::setprecision(2) << v;
  } else {
    out << std::fixed << std::setprecision(v >= 1000 || v <= -1000 ? 0 : 3) << v;
  }
  return out.str();
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

}  // namespace

std::optional<double> ResultRow::ratio() const {
  // A zero reference means there is nothing to compare with; dividing would give infinity or NaN.
  if (reference == 0) return std::nullopt;
  return figure / reference;
}

void Results::Add(const std::string& group, const std::string& name, double figure, const std::string& unit,
                  const std::string& reference_name, double reference, Target target) {
  ResultRow row;
  row.group = group;
  row.name = name;
  row.figure = figure;
  row.unit = unit;
  row.reference_name = reference_name;
  row.reference = reference;
  if (target.on == Target::On::kRatio) {
    row.target = "ratio <= " + Number(target.limit);
    // Without a ratio the verdict is false, not absent, so a row with a ratio target and a zero
    // reference counts as missed. With figure 1.05, reference 1 and limit 1.10 the ratio is 1.05
    // and the target is met.
    row.met = row.ratio() && *row.ratio() <= target.limit;
  } else if (target.on == Target::On::kRatioFloor) {
    row.target = "ratio >= " + Number(target.limit);
    row.met = row.ratio() && *row.ratio() >= target.limit;
  } else if (target.on == Target::On::kFigure) {
    row.target = "figure <= " + Number(target.limit);
    // Judged on the figure alone, so a zero reference does not matter here.
    row.met = figure <= target.limit;
  }
  rows_.push_back(row);
  std::cout << "  " << group << ": " << name << " = " << Number(figure) << " " << unit << " (reference "
            << Number(reference) << ", " << reference_name << ")" << std::endl;
}

void Results::PrintTable(std::ostream& out) const {
  out << std::left << std::setw(12) << "group" << std::setw(58) << "figure" << std::right << std::setw(14) << "value"
      << "  " << std::left << std::setw(10) << "unit" << std::right << std::setw(14) << "reference" << std::setw(10)
      << "ratio"
      << "  target\n";
  for (const ResultRow& row : rows_) {
    const std::optional<double> ratio = row.ratio();
    // setw applies to the next item only and never cuts it: a name longer than 58 characters
    // pushes the rest of its line to the right.
    out << std::left << std::setw(12) << row.group << std::setw(58) << row.name << std::right << std::setw(14)
        << Number(row.figure) << "  " << std::left << std::setw(10) << row.unit << std::right << std::setw(14)
        << Number(row.reference) << std::setw(10) << (ratio ? Number(*ratio) : "-") << "  " << row.target
        << (row.met ? (*row.met ? " met" : " MISSED") : "") << "\n";
    out << std::left << std::setw(12) << ""
        << "  reference: " << row.reference_name << "\n";
  }
}

void Results::WriteJson(const std::string& path) const {
  Json::Value root(Json::objectValue);
  root["date"] = Today();
  root["cores"] = std::thread::hardware_concurrency();
  // A reference into root, so the rows appended below land in the document itself.
  Json::Value& list = root["rows"] = Json::Value(Json::arrayValue);
  for (const ResultRow& row : rows_) {
    Json::Value r(Json::objectValue);
    r["group"] = row.group;
    r["name"] = row.name;
    r["figure"] = row.figure;
    r["unit"] = row.unit;
    r["reference_name"] = row.reference_name;
    r["reference"] = row.reference;
    const std::optional<double> ratio = row.ratio();
    r["ratio"] = ratio ? Json::Value(*ratio) : Json::Value();
    r["target"] = row.target;
    r["met"] = row.met ? Json::Value(*row.met) : Json::Value();
    list.append(r);
  }
  std::ofstream out(path);
  if (!out) throw std::runtime_error("cannot write " + path);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  out << Json::writeString(builder, root) << "\n";
  if (!out) throw std::runtime_error("cannot write " + path);
}
