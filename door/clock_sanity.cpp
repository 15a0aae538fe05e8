/*
 * Decides whether a door controller's clock may be set from the unit's local time, and sends the
 * setting or records why not. SendClockSetting asks ClockSettingHeldBack, which tests the time
 * against Earliest first and only then looks up the host's verdict in the cache. A reason that
 * comes back goes into clock_health_ and from there, as JSON, to the cache; an empty one lets the
 * command out. The replaceable earliest time is shared by the whole process and guarded by one
 * mutex.
 */
#include "door/clock_sanity.h"

#include <mutex>
#include <sstream>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "door/command_table.h"
#include "door/door_constants.h"
#include "door/door_tavo.h"
#include "framework/unit_clock.h"
#include "store/time_text.h"

#ifndef DOORTAVO_BUILD_DATE
#error "DOORTAVO_BUILD_DATE (YYYYMMDD) must be defined by the build"
#endif

namespace clock_sanity {
namespace {

constexpr long kBuildDate = DOORTAVO_BUILD_DATE;

// Function-local statics are built on first use, so these two work even when called during another
// file's static initialisation.
std::mutex& EarliestMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<boost::posix_time::ptime>& Replaced() {
  static std::optional<boost::posix_time::ptime> earliest;
  return earliest;
}

}  // namespace

boost::posix_time::ptime BuildDate() {
  // Splits the YYYYMMDD number: 20250630 gives 20250630 / 10000 = 2025, 202506 % 100 = 6 and
  // 20250630 % 100 = 30.
  const boost::gregorian::date day(static_cast<unsigned short>(kBuildDate / 10000),
                                   static_cast<unsigned short>(kBuildDate / 100 % 100),
                                   static_cast<unsigned short>(kBuildDate % 100));
  return boost::posix_time::ptime(day);
}

boost::posix_time::ptime Earliest() {
  // The mutex is not recursive, so nothing that holds it may call Earliest or Plausible. The
  // result is returned by value, leaving no reference to outlive the lock.
  std::lock_guard<std::mutex> lock(EarliestMutex());
  return Replaced() ? *Replaced() : BuildDate();
}

void SetEarliest(std::optional<boost::posix_time::ptime> earliest) {
  std::lock_guard<std::mutex> lock(EarliestMutex());
  Replaced() = earliest;
}

// The special values need their own test: positive infinity would pass the comparison.
bool Plausible(const boost::posix_time::ptime& now) { return !now.is_special() && now >= Earliest(); }

}  // namespace clock_sanity

std::string ClockHealth::Json() const {
  Json::Value health(Json::objectValue);
  health["clock_ok"] = clock_ok;
  health["skipped_settings"] = Json::UInt64(skipped_settings);
  health["last_skipped_time"] = last_skipped_time;
  health["reason"] = reason;
  health["earliest"] = store::time_to_text(clock_sanity::Earliest()).value_or("");
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, health);
}

// Why a clock setting from `now` is held back, or "" when it may go out:
// the time is before the earliest plausible one, or the host holds its own
// clock suspect (framework/unit_clock.h).
std::string DoorTavo::ClockSettingHeldBack(const boost::posix_time::ptime& now) {
  if (!clock_sanity::Plausible(now)) {
    return "local time is before " + store::time_to_text(clock_sanity::Earliest()).value_or("?");
  }
  std::string text;
  // A verdict that is absent, unparsable or not an object holds nothing back, and neither does one
  // without the trusted field.
  if (!GetCacheValue(unit_clock::kUnitClockKey, text)) return "";
  Json::Value verdict;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &verdict, &errors) || !verdict.isObject()) return "";
  if (verdict.get(unit_clock::kTrustedField, true).asBool()) return "";
  const std::string reason = verdict.get(unit_clock::kReasonField, "").asString();
  return "the host holds the unit's clock suspect" + (reason.empty() ? "" : ": " + reason);
}

bool DoorTavo::SendClockSetting(const boost::posix_time::ptime& now) {
  const std::string key = std::to_string(data_id) + door_constants::kClockHealthSuffix;
  const std::string held_back = ClockSettingHeldBack(now);
  if (!held_back.empty()) {
    // Logs on the first hold-back and when the reason changes, not on repeats; the count and the
    // cached report are still updated each time.
    if (clock_health_.clock_ok || clock_health_.reason != held_back) {
      InfoLog("DoorTavo data_id:{} local time {}: {}: controller clock not set until the unit's clock is right",
              static_cast<unsigned int>(data_id), store::time_to_text(now).value_or("?"), held_back);
    }
    clock_health_.clock_ok = false;
    clock_health_.reason = held_back;
    ++clock_health_.skipped_settings;
    clock_health_.last_skipped_time = store::time_to_text(now).value_or("");
    const std::string text = clock_health_.Json();
    SaveCache(key, text.data(), static_cast<unsigned int>(text.size()), 0);
    return false;
  }
  // Entered only after a hold-back, so a door that never had one writes no report. The count and
  // last skipped time stay as history.
  if (!clock_health_.clock_ok) {
    InfoLog("DoorTavo data_id:{} local time {} is trusted again: controller clock set",
            static_cast<unsigned int>(data_id), store::time_to_text(now).value_or("?"));
    clock_health_.clock_ok = true;
    clock_health_.reason.clear();
    const std::string text = clock_health_.Json();
    SaveCache(key, text.data(), static_cast<unsigned int>(text.size()), 0);
  }
  SendCommand(door_command::kStimer);
  unsigned char block[8];
  BuildClockBlock(now, block);
  SendUnit(block, sizeof block);
  return true;
}
