#pragma once

#include <optional>
#include <string>
#include <vector>

#include "demo/subprocess.h"

// Whom the tests that start the runner run it (and the simulator) as. Root
// passes checks the service's own user must meet (a pty another runner left
// exclusive, file modes, the data folder's owner), so a test run as root
// hands the programs to an unprivileged user: the one named by
// QELHOST_TEST_USER, else "nobody". Nobody is needed when the tests do not
// run as root: they are unprivileged already.
//
// `programs` are the files that user must be able to run or read (the
// runner, the simulator, the plug-in); a user that cannot, or one that does
// not exist or is root, is no use, and the tests then run the programs as
// the test's own user. Either way one line on standard error says whom, the
// first time it is asked.
std::optional<qelhost::ProcessUser> ServiceTestUser(const std::vector<std::string>& programs);
