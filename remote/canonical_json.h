#pragma once

#include <stdexcept>
#include <string>

#include <json/value.h>

namespace remote {

// The one text of a JSON value that a signature covers, so that a signer and
// the unit that checks it agree on the bytes whatever their JSON libraries
// do with spacing, member order or escapes:
//   - no whitespace outside strings;
//   - object members in the byte order of their names (UTF-8), each name once;
//   - strings as UTF-8, escaping only '"' as \", '\' as \\, and the control
//     characters below 0x20 as \b \f \n \r \t or \u00xx (lower-case hex);
//     every other character as its own bytes;
//   - integers in decimal, without a sign for zero or a plus, without
//     leading zeros or an exponent; true, false, null.
// docs/commands.md gives the same rules to other implementations.
//
// Throws CanonicalFormError for what has no canonical form here: a number
// with a fraction or beyond 64 bits, or a string that is not valid UTF-8.
class CanonicalFormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string CanonicalJson(const Json::Value& value);

}  // namespace remote
