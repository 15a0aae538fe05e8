// Loads the real doortavo.so the way the daemon does. This executable links
// the framework, the store and JsonCpp but none of the plug-in's own code.
#include <dlfcn.h>
#include <sqlite3.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "framework/provider.h"
#include "framework/qel_controller.h"
#include "store/database.h"
#include "store/schema_catalog.h"
#include "store/transaction.h"
#include "tests/support/event_table_text.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_dir.h"

namespace {

// Library names from the NEEDED entries of `readelf -d`.
std::vector<std::string> NeededLibraries(const std::string& path) {
  int status = 0;
  const std::string out = RunCommand("readelf -d '" + path + "'", &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> needed;
  for (const std::string& line : Lines(out)) {
    // A dynamic entry prints as "... (NEEDED) Shared library: [libc.so.6]"; the text between the
    // brackets, "libc.so.6", is the name kept.
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const std::size_t open = line.find('[');
    const std::size_t close = line.find(']', open);
    if (open != std::string::npos && close != std::string::npos)
      needed.push_back(line.substr(open + 1, close - open - 1));
  }
  return needed;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Each test loads the library in SetUp and closes it in TearDown. RTLD_NOW resolves every
// undefined function at load, so a symbol the host lacks fails here and not at a later call;
// RTLD_LOCAL keeps the plug-in's symbols out of the global scope, so they are reached through
// handle_.
class LoadedPlugin : public testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(DOORTAVO_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  // gtest runs TearDown even after a fatal failure in SetUp, so handle_ may still be null here.
  void TearDown() override {
    if (handle_) {
      EXPECT_EQ(dlclose(handle_), 0) << dlerror();
    }
  }

  // ASSERT_* needs a function returning void, so a missing symbol is only recorded here and null
  // is returned; the caller has to assert on the result before calling it.
  GetProvidersFn Entry() {
    void* symbol = dlsym(handle_, kGetProvidersSymbol);
    EXPECT_NE(symbol, nullptr) << dlerror();
    return reinterpret_cast<GetProvidersFn>(symbol);
  }

  void* handle_ = nullptr;
};

TEST_F(LoadedPlugin, CreatesDrivesAndDeletesADoorDevice) {
  TempDir dir;
  GetProvidersFn get_providers = Entry();
  ASSERT_NE(get_providers, nullptr);
  {
    // The providers and the device run destructors that live in the library, so both must be gone
    // before TearDown calls dlclose.
    std::vector<std::shared_ptr<Provider>> providers = get_providers();
    ASSERT_EQ(providers.size(), 1u);
    ASSERT_TRUE(providers[0]);
    const Provider& provider = *providers[0];
    // The class is not linked into this executable, so it is known only by its mangled name: the
    // length, 16, then "DoorTavoProvider".
    EXPECT_STREQ(typeid(provider).name(), "16DoorTavoProvider");
    // This cast crosses the library boundary and works only while host and plug-in agree on the
    // type information of QelSPDeviceProvider.
    auto* factory = dynamic_cast<QelSPDeviceProvider*>(providers[0].get());
    ASSERT_NE(factory, nullptr);

    QelSPDevice* device = factory->create();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceType(), "doortavo");
    EXPECT_EQ(device->baud_rate_, 9600);

    auto controller = std::make_shared<QelController>();
    Json::Value settings;
    settings["appSetting"]["doorId"] = 5;
    settings["appSetting"]["diId"] = 1;
    EXPECT_EQ(device->Init(controller, 17, settings), 1);
    device->RoundDone();
    QelController::Publication published;
    // The publication is looked up under 17, the id given to Init; the block's first byte, 0x11,
    // is the same number.
    ASSERT_TRUE(controller->LastPublication(17, published));
    EXPECT_EQ(published.code, 5001);
    ASSERT_EQ(published.block.size(), 13u);
    EXPECT_EQ(published.block[0], 0x11);
    EXPECT_EQ(published.block[4], 0xFF);

    // create() hands over a raw pointer that the caller must delete. Deleting through the root
    // class, as the host does, relies on its virtual destructor.
    VDeviceInterface* base = device;
    delete base;
  }
}

TEST_F(LoadedPlugin, TheEntryIsExportedUnderItsPlainName) {
  int status = 0;
  // Without -C nm prints names as stored, so an entry with C++ linkage would show up mangled and
  // not match.
  const std::string out = RunCommand(std::string("nm -D --defined-only '") + DOORTAVO_SO + "'", &status);
  ASSERT_EQ(status, 0) << out;
  bool found = false;
  for (const std::string& line : Lines(out)) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (name == kGetProvidersSymbol) {
      found = true;
      // "T" marks a global symbol in the code section; a weak or data symbol has another letter.
      EXPECT_EQ(type, "T");
    }
  }
  EXPECT_TRUE(found) << out;
}

// Loading the library is what registers the event table with the host's
// catalog; the runner relies on it to create a missing database.
TEST_F(LoadedPlugin, RegistersTheEventTableSchemaThatCreatesTheTable) {
  ASSERT_TRUE(store::schema_catalog::exists(store::id_sqlite, ""));
  TempDir dir;
  store::database db("QelDevice.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  {
    store::transaction t(db.begin());
    store::schema_catalog::create_schema(db, "");
    // The second connection below sees only committed work, so without this the table would not be
    // found.
    t.commit();
  }
  // Plain SQLite reads the file back, independently of the store layer. sqlite_master keeps the
  // CREATE statement's text, so even a change of spacing or quoting inside it fails the
  // comparison.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2("QelDevice.db", &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT sql FROM sqlite_master WHERE name = 'hxwpa31_event'", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The column's text belongs to the statement and is copied into a string before sqlite3_finalize
  // releases it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), kEventTableCreateText);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

TEST(PluginLinkage, NeedsOnlyTheStandardRuntime) {
  // These are prefixes, so the version at the end may vary: "libc.so" admits "libc.so.6".
  std::vector<std::string> allowed = {"libstdc++.so", "libm.so", "libgcc_s.so", "libc.so", "ld-linux"};
  if (std::string(QEL_SANITIZER) != "") {
    for (const char* runtime : {"libasan.so", "libubsan.so", "libtsan.so"}) allowed.push_back(runtime);
  }
  const std::vector<std::string> needed = NeededLibraries(DOORTAVO_SO);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(needed.empty()) << "no NEEDED entries read from " << DOORTAVO_SO;
  for (const std::string& library : needed) {
    bool ok = false;
    for (const std::string& prefix : allowed) ok = ok || StartsWith(library, prefix);
    EXPECT_TRUE(ok) << library << " is not a standard runtime library";
  }
}

TEST(PluginLinkage, NeedsNoneOfFmtsCompiledCode) {
  // The plug-in formats its log lines itself, with {fmt} compiled in header
  // only, and hands the host the finished line.
  int status = 0;
  const std::string out = RunCommand(std::string("nm -D -C --undefined-only '") + DOORTAVO_SO + "'", &status);
  ASSERT_EQ(status, 0) << out;
  for (const std::string& line : Lines(out)) {
    const std::size_t at = line.find_first_not_of(' ');
    // In "                 U name" the type letter is at 17 and the space after it at 18, so the
    // symbol starts at 19. Later spaces stay in it, as demangled names may hold them.
    const std::string symbol = at == std::string::npos ? "" : line.substr(line.find(' ', at) + 1);
    // The second test catches names such as "typeinfo for fmt::..." or "vtable for fmt::...",
    // which do not begin with the namespace.
    EXPECT_FALSE(StartsWith(symbol, "fmt::") || symbol.find(" for fmt::") != std::string::npos) << symbol;
  }
}

}  // namespace
