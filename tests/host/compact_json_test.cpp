// The one-line JSON of the control socket and the uplink's payloads.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "host/compact_json.h"

namespace {

TEST(CompactJson, OneLineWithoutBlanksSortedKeysAndUtf8AsItIs) {
  Json::Value j(Json::objectValue);
  j["reason"] = "正常打卡";
  j["card"] = "1234567";
  j["time"] = Json::Value();
  j["nested"]["list"].append(1);
  j["nested"]["list"].append("a \"quoted\"\nline");
  EXPECT_EQ(CompactJson(j),
            "{\"card\":\"1234567\",\"nested\":{\"list\":[1,\"a \\\"quoted\\\"\\nline\"]},"
            "\"reason\":\"正常打卡\",\"time\":null}");
  EXPECT_EQ(CompactJson(Json::Value(Json::arrayValue)), "[]");
}

// Each thread writes with a writer of its own: threads writing at once get
// each its own text whole.
TEST(CompactJson, ThreadsWritingAtOnceEachGetTheirOwnText) {
  std::vector<std::thread> threads;
  std::vector<std::string> texts(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &texts] {
      Json::Value j(Json::objectValue);
      j["thread"] = t;
      for (int i = 0; i < 1000; ++i) texts[t] = CompactJson(j);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(texts[t], "{\"thread\":" + std::to_string(t) + "}");
}

}  // namespace
