/*
 * Splits text at whitespace and reads each token as base 16, so "05 FA" gives 5 and 250; empty
 * text gives no bytes, and a token that does not start as a number throws.
 */
#include "tests/support/hex_text.h"

#include <sstream>

std::vector<unsigned char> Hex(const std::string& text) {
  std::istringstream in(text);
  std::vector<unsigned char> bytes;
  std::string token;
  while (in >> token) bytes.push_back(static_cast<unsigned char>(std::stoul(token, nullptr, 16)));
  return bytes;
}
