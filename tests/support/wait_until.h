#pragma once

#include <chrono>
#include <thread>

// Polls `done` until it holds; false once `limit` has passed. The limit is
// generous on purpose: it only bounds a test that would otherwise hang, so a
// loaded machine never makes a good run fail.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
