// What doortavo.so takes from the process that loads it. A host that offers
// exactly the framework's interface, the persistence layer and the standard
// runtime must be able to load it with RTLD_NOW, so every undefined symbol
// has to be one of those; anything else (a clock or logging extra of our own
// host, a compiled {fmt} or Boost function) would fail there.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/shell_command.h"

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool StartsWithAny(const std::string& s, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (StartsWith(s, prefix)) return true;
  }
  return false;
}

// The classes of the framework's interface, whose type information and
// virtual tables a plug-in may take from the host.
const std::vector<std::string> kFrameworkClasses = {
    "VDeviceInterface",    "QelVDevice", "QelSPDevice", "QelController", "Provider",
    "QelSPDeviceProvider", "Cache",      "SerialLine",  "rule_value"};

// Namespaces of the C++ runtime, JsonCpp, the persistence layer and
// SQLiteCpp; everything in them is the host's to give.
const std::vector<std::string> kHostNamespaces = {"std::", "__cxxabiv1::", "Json::", "store::", "SQLite::"};

// Whether a plug-in may import `symbol`, a demangled name as `nm -D -C`
// prints it, with its version after an "@" when it has one. A sanitized
// build binds the C library's functions to the sanitizer runtime's
// interceptors, which carry no version: `interceptors` names those.
bool AllowedImport(const std::string& symbol, bool sanitized, const std::set<std::string>& interceptors) {
  std::string name = symbol;
  const std::size_t at = symbol.find('@');
  if (at != std::string::npos) {
    const std::string version = symbol.substr(symbol.find_first_not_of('@', at));
    if (StartsWithAny(version, {"GLIBC_", "GLIBCXX_", "CXXABI_", "GCC_"})) return true;
    name = symbol.substr(0, at);
  }
  // Runtime hooks the toolchain leaves undefined and unversioned.
  if (name == "__gmon_start__" || StartsWithAny(name, {"_ITM_", "__cxa_", "_Unwind_", "__gxx_personality"}))
    return true;
  if (StartsWithAny(name, {"operator new", "operator delete"})) return true;
  if (sanitized && StartsWithAny(name, {"__asan_", "__ubsan_", "__tsan_", "__sanitizer_", "__sancov_", "__lsan_"}))
    return true;
  if (sanitized && interceptors.count(name) != 0) return true;
  if (StartsWithAny(name, kHostNamespaces)) return true;
  // The framework's named operations.
  if (StartsWithAny(name, {"QelVDevice::", "QelSPDevice::", "get_ttime("})) return true;
  for (const char* special : {"typeinfo for ", "typeinfo name for ", "vtable for ", "VTT for "}) {
    if (!StartsWith(name, special)) continue;
    const std::string type = name.substr(std::string(special).size());
    if (StartsWithAny(type, kHostNamespaces)) return true;
    for (const std::string& framework_class : kFrameworkClasses) {
      if (type == framework_class) return true;
    }
    return false;
  }
  return false;
}

// The undefined dynamic symbols of `path`, demangled, with their versions.
std::vector<std::string> UndefinedSymbols(const std::string& path) {
  int status = 0;
  const std::string out = RunCommand("nm -D -C --undefined-only '" + path + "'", &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> symbols;
  for (const std::string& line : Lines(out)) {
    // "                 U name": the type letter, one space, the name (which
    // may itself hold spaces).
    const std::size_t type = line.find_first_not_of(' ');
    if (type == std::string::npos || type + 2 > line.size()) continue;
    symbols.push_back(line.substr(type + 2));
  }
  return symbols;
}

// The names defined by the sanitizer runtimes that the plug-in needs.
std::set<std::string> SanitizerRuntimeSymbols(const std::string& path) {
  int status = 0;
  const std::string libraries = RunCommand("ldd '" + path + "'", &status);
  EXPECT_EQ(status, 0) << libraries;
  std::set<std::string> names;
  for (const std::string& line : Lines(libraries)) {
    // "\tlibasan.so.8 => /lib/x86_64-linux-gnu/libasan.so.8 (0x...)"
    const std::size_t arrow = line.find(" => ");
    if (arrow == std::string::npos ||
        !StartsWithAny(line.substr(line.find_first_not_of(" \t")), {"libasan.so", "libubsan.so", "libtsan.so"}))
      continue;
    const std::size_t from = arrow + 4;
    const std::string runtime = line.substr(from, line.find(" (", from) - from);
    const std::string defined = RunCommand("nm -D --defined-only '" + runtime + "'", &status);
    EXPECT_EQ(status, 0) << runtime;
    for (const std::string& entry : Lines(defined)) {
      const std::size_t last_space = entry.rfind(' ');
      if (last_space == std::string::npos) continue;
      const std::string name = entry.substr(last_space + 1);
      names.insert(name.substr(0, name.find('@')));
    }
  }
  return names;
}

TEST(PluginImports, TheAllowlistTellsHostInterfaceFromHostExtras) {
  struct Case {
    const char* symbol;
    bool allowed;
    bool allowed_sanitized;
  };
  const Case cases[] = {
      {"QelVDevice::SendSP(int, unsigned char const*, unsigned int, bool)", true, true},
      {"QelSPDevice::~QelSPDevice()", true, true},
      {"get_ttime(boost::posix_time::ptime)", true, true},
      {"typeinfo for QelSPDevice", true, true},
      {"vtable for store::object_not_persistent", true, true},
      {"store::database::begin()", true, true},
      {"SQLite::Null", true, true},
      {"Json::Value::~Value()", true, true},
      {"memcpy@GLIBC_2.14", true, true},
      {"operator new(unsigned long)@GLIBCXX_3.4", true, true},
      {"typeinfo for unsigned short@CXXABI_1.3", true, true},
      {"_Unwind_Resume@GCC_3.0", true, true},
      {"__gmon_start__", true, true},
      {"_ITM_registerTMCloneTable", true, true},
      {"__asan_report_load8", false, true},
      {"__ubsan_handle_add_overflow", false, true},
      {"strlen", false, true},    // intercepted
      {"regcomp", false, false},  // not intercepted
      {"LocalClock::NowMicro()", false, false},
      {"QelController::VInfoLog(fmt::v9::basic_string_view<char>)", false, false},
      {"fmt::v9::vformat[abi:cxx11](fmt::v9::basic_string_view<char>)", false, false},
      {"boost::gregorian::greg_month::as_short_string() const", false, false},
      {"QelVDeviceHelper::Run()", false, false},
      {"typeinfo for LocalClock", false, false},
      {"typeinfo for QelVDeviceHelper", false, false},
      {"get_ttime_extra(int)", false, false},
  };
  const std::set<std::string> interceptors = {"strlen", "memcpy"};
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedImport(c.symbol, false, interceptors), c.allowed) << c.symbol;
    EXPECT_EQ(AllowedImport(c.symbol, true, interceptors), c.allowed_sanitized) << c.symbol << " (sanitized build)";
  }
}

TEST(PluginImports, OnlyTheFrameworkThePersistenceLayerAndTheRuntime) {
  const bool sanitized = std::string(QEL_SANITIZER) != "";
  const std::set<std::string> interceptors = sanitized ? SanitizerRuntimeSymbols(DOORTAVO_SO) : std::set<std::string>();
  const std::vector<std::string> symbols = UndefinedSymbols(DOORTAVO_SO);
  ASSERT_FALSE(symbols.empty()) << "no undefined symbols read from " << DOORTAVO_SO;
  for (const std::string& symbol : symbols) {
    EXPECT_TRUE(AllowedImport(symbol, sanitized, interceptors)) << DOORTAVO_SO << " imports " << symbol;
  }
}

}  // namespace
