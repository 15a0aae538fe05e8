#pragma once

// Configuration objects read through tables of keys. Each row names a key,
// says how its value is read and checked (type, range or choices, required,
// the default being the target's own), how two configurations are compared
// on it and what a reload does when it changed. One table gives the reading,
// the unknown-key check, the change list of a reload and the list of keys the
// manual pages must describe, so a key cannot be read without being allowed,
// allowed without being read, or changed without the reload knowing.
//
// Messages name the key path inside the file ("ports[0].rs485.delay_after_ms:
// expected an integer from 0 to 1000"); the caller puts the file or the
// object's owner in front.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace config_keys {

// What a reload does with a key whose value changed.
enum class OnReload {
  kLive,          // applied to the running set
  kRestartsPort,  // its port (every port, for a key outside "ports") stops and starts anew
  kRefused,       // the reload is refused: only a restart can change it
};

// "key.path: problem".
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& key, const std::string& problem);
std::string Join(const std::string& where, const std::string& name);
// `key` of list element `index`: "ports[2]".
std::string Element(const std::string& key, std::size_t index);

std::string ReadText(const Json::Value& v, const std::string& key);
long long ReadInteger(const Json::Value& v, const std::string& key, long long low, long long high);
bool ReadBool(const Json::Value& v, const std::string& key);
// `"a", "b" or "c"`, for messages.
std::string ChoiceList(const std::vector<std::string>& names);

// A key whose value differs between two configurations, by its path.
struct Change {
  std::string key;
  OnReload on_reload;
};

// A key of a table, by its path; list elements are "[]": "ports[].device".
struct KeyInfo {
  std::string key;
  OnReload on_reload;
};

template <typename T>
struct Key {
  std::string name;
  bool required = false;
  OnReload on_reload = OnReload::kRefused;
  // Reads the value (null when a required key is absent) into the target.
  std::function<void(const Json::Value& value, const std::string& key, T& target)> read;
  // Appends what differs between `a` and `b` under `key`; by default the
  // key itself with its reload rule.
  std::function<void(const T& a, const T& b, const std::string& key, OnReload on_reload, std::vector<Change>& out)>
      compare;
  // The keys of a nested object or list element; none for a plain value.
  std::function<void(const std::string& key, std::vector<KeyInfo>& out)> nested;
};

template <typename T>
class KeyTable {
 public:
  // After the keys are read: checks across keys (two keys that need each
  // other, a default taken from another key) with the object at hand.
  using After = std::function<void(const Json::Value& object, const std::string& where, T& target)>;

  KeyTable(std::vector<Key<T>> keys, After after = {}, std::string T::*where = nullptr)
      : keys_(std::move(keys)), after_(std::move(after)), where_(where) {}

  const std::vector<Key<T>>& keys() const { return keys_; }

  // Refuses keys the table does not name, then reads those present (and the
  // required ones) in the table's order. `object` must be an object.
  void Read(const Json::Value& object, const std::string& where, T& target) const {
    for (const std::string& name : object.getMemberNames()) {
      if (Find(name) == nullptr) Fail(Join(where, name), "unknown key; " + Allowed());
    }
    if (where_ != nullptr) target.*where_ = where;
    for (const Key<T>& key : keys_) {
      if (key.required || object.isMember(key.name)) key.read(object[key.name], Join(where, key.name), target);
    }
    if (after_) after_(object, where, target);
  }

  // The value of `object`, which must be a JSON object.
  T ReadObject(const Json::Value& object, const std::string& where) const {
    if (!object.isObject()) Fail(where, "expected an object");
    T target{};
    Read(object, where, target);
    return target;
  }

  void Compare(const T& a, const T& b, const std::string& where, std::vector<Change>& out) const {
    for (const Key<T>& key : keys_) key.compare(a, b, Join(where, key.name), key.on_reload, out);
  }
  std::vector<Change> Changes(const T& a, const T& b, const std::string& where = "") const {
    std::vector<Change> out;
    Compare(a, b, where, out);
    return out;
  }

  void List(const std::string& where, std::vector<KeyInfo>& out) const {
    for (const Key<T>& key : keys_) {
      const std::string path = Join(where, key.name);
      out.push_back({path, key.on_reload});
      if (key.nested) key.nested(path, out);
    }
  }

  // "the keys here are \"a\", \"b\" or \"c\"", for an unknown key.
  std::string Allowed() const {
    std::vector<std::string> names;
    for (const Key<T>& key : keys_) names.push_back(key.name);
    return (names.size() == 1 ? "the only key here is " : "the keys here are ") + ChoiceList(names);
  }

  const Key<T>* Find(const std::string& name) const {
    for (const Key<T>& key : keys_) {
      if (key.name == name) return &key;
    }
    return nullptr;
  }

 private:
  std::vector<Key<T>> keys_;
  After after_;
  std::string T::*where_;
};

// Compares one field with ==.
template <typename T, typename F>
auto CompareField(F T::*field) {
  return [field](const T& a, const T& b, const std::string& key, OnReload on_reload, std::vector<Change>& out) {
    if (!(a.*field == b.*field)) out.push_back({key, on_reload});
  };
}

// A row whose value is read by `reader(value, key)` into `field`.
template <typename T, typename F, typename Reader>
Key<T> Field(const char* name, F T::*field, OnReload on_reload, Reader reader, bool required = false) {
  Key<T> key;
  key.name = name;
  key.required = required;
  key.on_reload = on_reload;
  key.read = [field, reader](const Json::Value& value, const std::string& path, T& target) {
    target.*field = reader(value, path);
  };
  key.compare = CompareField(field);
  return key;
}

inline auto AsText() {
  return [](const Json::Value& v, const std::string& key) { return ReadText(v, key); };
}
template <typename Int>
auto AsInteger(long long low, long long high) {
  return [low, high](const Json::Value& v, const std::string& key) {
    return static_cast<Int>(ReadInteger(v, key, low, high));
  };
}
inline auto AsBool() {
  return [](const Json::Value& v, const std::string& key) { return ReadBool(v, key); };
}
// One of the texts of `choices`, as its value.
template <typename E>
auto AsChoice(std::vector<std::pair<std::string, E>> choices) {
  return [choices](const Json::Value& v, const std::string& key) {
    std::vector<std::string> names;
    for (const auto& choice : choices) {
      if (v.isString() && v.asString() == choice.first) return choice.second;
      names.push_back(choice.first);
    }
    Fail(key, "expected " + ChoiceList(names));
  };
}

// A nested object read by its own table into `field`. With `present`, the
// sub-object's flag that says the key was given at all (compared too).
template <typename T, typename S>
Key<T> Object(const char* name, S T::*field, const KeyTable<S>& table, OnReload on_reload, bool S::*present = nullptr) {
  Key<T> key;
  key.name = name;
  key.on_reload = on_reload;
  key.read = [field, &table, present](const Json::Value& value, const std::string& path, T& target) {
    if (!value.isObject()) Fail(path, "expected an object");
    if (present != nullptr) target.*field.*present = true;
    table.Read(value, path, target.*field);
  };
  key.compare = [field, &table, present](const T& a, const T& b, const std::string& path, OnReload rule,
                                         std::vector<Change>& out) {
    if (present != nullptr && a.*field.*present != b.*field.*present) {
      out.push_back({path, rule});
      return;
    }
    table.Compare(a.*field, b.*field, path, out);
  };
  key.nested = [&table](const std::string& path, std::vector<KeyInfo>& out) { table.List(path, out); };
  return key;
}

// An object that may be absent as a whole (std::optional).
template <typename T, typename S>
Key<T> OptionalObject(const char* name, std::optional<S> T::*field, const KeyTable<S>& table, OnReload on_reload) {
  Key<T> key;
  key.name = name;
  key.on_reload = on_reload;
  key.read = [field, &table](const Json::Value& value, const std::string& path, T& target) {
    target.*field = table.ReadObject(value, path);
  };
  key.compare = [field, &table](const T& a, const T& b, const std::string& path, OnReload rule,
                                std::vector<Change>& out) {
    if ((a.*field).has_value() != (b.*field).has_value()) {
      out.push_back({path, rule});
    } else if ((a.*field).has_value()) {
      table.Compare(*(a.*field), *(b.*field), path, out);
    }
  };
  key.nested = [&table](const std::string& path, std::vector<KeyInfo>& out) { table.List(path, out); };
  return key;
}

// A list of objects, each read by `table`. `expected` is the message for a
// value that is no list (or an empty one, with `non_empty`).
template <typename T, typename E>
Key<T> List(const char* name, std::vector<E> T::*field, const KeyTable<E>& table, OnReload on_reload,
            const std::string& expected, bool non_empty, bool required = false) {
  Key<T> key;
  key.name = name;
  key.required = required;
  key.on_reload = on_reload;
  key.read = [field, &table, expected, non_empty](const Json::Value& value, const std::string& path, T& target) {
    if (!value.isArray() || (non_empty && value.empty())) Fail(path, expected);
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      (target.*field).push_back(table.ReadObject(value[i], Element(path, i)));
    }
  };
  key.compare = [field, &table](const T& a, const T& b, const std::string& path, OnReload rule,
                                std::vector<Change>& out) {
    if ((a.*field).size() != (b.*field).size()) {
      out.push_back({path, rule});
      return;
    }
    for (std::size_t i = 0; i < (a.*field).size(); ++i)
      table.Compare((a.*field)[i], (b.*field)[i], Element(path, i), out);
  };
  key.nested = [&table](const std::string& path, std::vector<KeyInfo>& out) { table.List(path + "[]", out); };
  return key;
}

}  // namespace config_keys
