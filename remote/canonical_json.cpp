#include "remote/canonical_json.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace remote {
namespace {

// The length of the UTF-8 sequence at `text[at]`, or 0 when it is not a
// shortest-form encoding of a scalar value (no surrogates, nothing past
// U+10FFFF): the signer and the unit must not disagree on what a byte means.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

void AppendString(const std::string& text, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, at);
      if (length == 0) throw CanonicalFormError("a string that is not valid UTF-8 has no canonical form");
      out.append(text, at, length);
      at += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++at;
  }
  out += '"';
}

void Append(const Json::Value& value, std::string& out) {
  switch (value.type()) {
    case Json::nullValue:
      out += "null";
      return;
    case Json::booleanValue:
      out += value.asBool() ? "true" : "false";
      return;
    case Json::intValue:
      out += std::to_string(value.asLargestInt());
      return;
    case Json::uintValue:
      out += std::to_string(value.asLargestUInt());
      return;
    case Json::realValue:
      // Two JSON libraries seldom print one fraction alike, and a number
      // beyond 64 bits is a fraction to most of them.
      throw CanonicalFormError("a number with a fraction, an exponent or beyond 64 bits has no canonical form");
    case Json::stringValue:
      AppendString(value.asString(), out);
      return;
    case Json::arrayValue: {
      out += '[';
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        Append(value[i], out);
      }
      out += ']';
      return;
    }
    case Json::objectValue: {
      // std::string orders by unsigned bytes: UTF-8's byte order.
      std::vector<std::string> names = value.getMemberNames();
      std::sort(names.begin(), names.end());
      out += '{';
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        AppendString(names[i], out);
        out += ':';
        Append(value[names[i]], out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string CanonicalJson(const Json::Value& value) {
  std::string out;
  Append(value, out);
  return out;
}

}  // namespace remote
