#pragma once

#include <string>
#include <vector>

// "05 00 FA" -> bytes.
std::vector<unsigned char> Hex(const std::string& text);
