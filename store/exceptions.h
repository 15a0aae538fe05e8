#pragma once

#include <exception>
#include <string>

namespace store {

// Root of every error the store raises. Event saving catches this type.
class exception : public std::exception {
 public:
  const char* what() const noexcept override = 0;
};

// An error reported by SQLite: missing file or table, locked database, ...
class database_exception : public exception {
 public:
  database_exception(int error, int extended_error, const std::string& message);
  int error() const noexcept { return error_; }
  int extended_error() const noexcept { return extended_error_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int error_;
  int extended_error_;
  std::string message_;
  std::string what_;
};

class object_already_persistent : public exception {
 public:
  const char* what() const noexcept override;
};

class object_not_persistent : public exception {
 public:
  const char* what() const noexcept override;
};

// A time special value (infinity) that has no stored form.
class special_value : public exception {
 public:
  const char* what() const noexcept override;
};

class not_in_transaction : public exception {
 public:
  const char* what() const noexcept override;
};

class already_in_transaction : public exception {
 public:
  const char* what() const noexcept override;
};

class transaction_already_finalized : public exception {
 public:
  const char* what() const noexcept override;
};

// No schema function is registered under the asked database id and name.
class unknown_schema : public exception {
 public:
  explicit unknown_schema(const std::string& name);
  const std::string& name() const noexcept { return name_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string name_;
  std::string what_;
};

}  // namespace store
