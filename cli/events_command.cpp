#include "cli/events_command.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <memory>

#include "cli/event_printers.h"
#include "device_types/door/event_reader.h"
#include "runner/config.h"
#include "runner/event_db.h"

namespace qelhost {
namespace {

constexpr int kReadErrorExit = 1;
constexpr int kUsageExit = 2;

volatile std::sig_atomic_t stop_signal = 0;

void OnStopSignal(int) { stop_signal = 1; }

// SIGINT and SIGTERM end follow mode (exit 0) rather than the process; the
// handlers are the old ones again afterwards.
class StopSignals {
 public:
  StopSignals() {
    stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the signal cuts the wait between checks short.
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// Prints the rows stored after the first print until `stop` answers true:
// each check costs one look at the file's change counter, and only rows
// above the last id seen are read.
void Follow(EventReader& reader, EventFilter filter, long long last_id, EventPrinter& printer,
            const std::function<bool()>& stop) {
  filter.by_time = false;
  filter.limit.reset();
  // The first check always reads: whatever came since the first print.
  while (!stop()) {
    if (reader.Changed()) {
      // Up to the highest id first, then the rows up to it: a row committed
      // in between waits for the next turn instead of being passed over.
      filter.after_id = last_id;
      filter.up_to_id = std::max(last_id, reader.MaxId());
      reader.ForEach(filter, [&](const StoredEvent& row) { printer.Row(row); });
      last_id = *filter.up_to_id;
      printer.Flush();
    }
    struct timespec pause = {0, kFollowCheckMs * 1000000L};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

std::string TimeBound(const std::string& text, bool upper) {
  // "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS", character by
  // character: 'd' a digit, anything else itself.
  static const std::string kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return std::string();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::string();
  }
  auto number = [&text](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  if (number(5) < 1 || number(5) > 12 || number(8) < 1 || number(8) > 31) return std::string();
  if (text.size() >= 16 && (number(11) > 23 || number(14) > 59)) return std::string();
  if (text.size() == 19 && number(17) > 59) return std::string();
  const std::string first = " 00:00:00", last = " 23:59:59";
  return text + (upper ? last : first).substr(text.size() - 10);
}

bool EventDatabaseFile(const std::string& config_file, const std::string& db, const std::string& program,
                       std::string& file, std::ostream& err) {
  file = db;
  if (config_file.empty()) return true;
  try {
    RunnerConfig config = LoadConfig(config_file);
    if (config.data_dir.empty()) throw ConfigError(config_file + ": data_dir: missing");
    config.ResolvePaths(std::filesystem::current_path().string());
    file = config.data_dir + "/" + kEventDatabase;
  } catch (const ConfigError& e) {
    err << program << ": " << e.what() << std::endl;
    return false;
  }
  return true;
}

bool TimeBounds(const std::string& since, const std::string& until, const std::string& program, std::string& lower,
                std::string& upper, std::ostream& err) {
  auto bound = [&](const std::string& text, bool is_upper, const char* option, std::string& into) {
    if (text.empty()) return true;
    into = TimeBound(text, is_upper);
    if (!into.empty()) return true;
    err << program << ": " << option << ": \"" << text << "\" is not a time of the form YYYY-MM-DD[ HH:MM[:SS]]"
        << std::endl;
    return false;
  };
  return bound(since, false, "--since", lower) && bound(until, true, "--until", upper);
}

int RunEvents(const EventsOptions& options, std::ostream& out, std::ostream& err) {
  std::string file;
  if (!EventDatabaseFile(options.config, options.db, "qelhost events", file, err)) return kUsageExit;
  EventFilter filter;
  // A cursor reads in the order of saving; everything else by time.
  filter.by_time = !options.after_id;
  filter.data_id = options.data_id;
  filter.card = options.card;
  filter.after_id = options.after_id;
  filter.limit = options.limit;
  filter.newest = !options.after_id;
  if (options.follow && !options.limit && !options.after_id) filter.limit = kFollowFirstRows;
  if (options.card && (options.card->empty() || options.card->find_first_not_of("0123456789") != std::string::npos)) {
    err << "qelhost events: --card: \"" << *options.card << "\" is not a card number (decimal digits)" << std::endl;
    return kUsageExit;
  }
  if (!TimeBounds(options.since, options.until, "qelhost events", filter.since, filter.until, err)) return kUsageExit;
  std::unique_ptr<EventPrinter> printer = MakeEventPrinter(options.format, out);
  if (!printer) {
    err << "qelhost events: --format: \"" << options.format << "\" is not table, csv, json or jsonl" << std::endl;
    return kUsageExit;
  }
  try {
    EventReader reader(file);
    long long last_id = options.after_id.value_or(0);
    if (options.follow) {
      // The first print and the follow meet at this id: nothing twice, nothing left out.
      filter.up_to_id = reader.MaxId();
      if (filter.by_time) last_id = *filter.up_to_id;
    }
    reader.ForEach(filter, [&](const StoredEvent& row) {
      printer->Row(row);
      if (!filter.by_time) last_id = row.id;
    });
    if (options.follow) {
      StopSignals signals;
      const std::function<bool()> stop = options.stop ? options.stop : [] { return stop_signal != 0; };
      printer->Flush();
      Follow(reader, filter, last_id, *printer, stop);
    }
  } catch (const EventReadError& e) {
    err << "qelhost events: " << e.what() << std::endl;
    return kReadErrorExit;
  }
  printer->Finish();
  return 0;
}

}  // namespace qelhost
