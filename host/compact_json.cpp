#include "host/compact_json.h"

#include <memory>
#include <mutex>
#include <sstream>

#include <json/writer.h>

std::string CompactJson(const Json::Value& value) {
  // One writer for the process, taken in turn: making one costs more than
  // an event's message. Not one per thread: this library is loaded with the
  // commands library at run time, so a thread_local here is dynamic TLS,
  // which LeakSanitizer's stop at exit reads wrongly and crashes on.
  static std::mutex mutex;
  static const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  std::lock_guard<std::mutex> lock(mutex);
  writer->write(value, &out);
  return out.str();
}
