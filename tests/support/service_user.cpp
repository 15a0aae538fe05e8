/*
 * Settles once per process which account the programs run under. When the test is root, a
 * candidate account is looked up and a forked child takes on its ids to try the files. Where a
 * check fails, the answer is nullopt and the printed sentence gives the reason.
 */
#include "tests/support/service_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

namespace {

// Whether `user` can reach every one of `programs`: asked of the kernel as
// that user, in a child, so every folder on the way counts.
bool Reaches(const qelhost::ProcessUser& user, const std::vector<std::string>& programs) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The groups go first: once setuid has given up root, the process may no longer change them.
    if (::setgroups(1, &user.gid) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(2);
    for (const std::string& program : programs) {
      if (::access(program.c_str(), R_OK) != 0) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // Exit code 1 (a file out of reach), 2 (ids not changed) and death by a signal all count as no.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<qelhost::ProcessUser> Choose(const std::vector<std::string>& programs, std::string& said) {
  if (::geteuid() != 0) {
    said = "the runner and the simulator run as the test's own user (uid " + std::to_string(::geteuid()) + ")";
    return std::nullopt;
  }
  const char* named = std::getenv("QELHOST_TEST_USER");
  // An empty variable counts as unset.
  const std::string name = named != nullptr && *named != '\0' ? named : "nobody";
  const struct passwd* entry = ::getpwnam(name.c_str());
  // An account with uid 0 is root under whatever name, so it is turned down as well.
  if (entry == nullptr || entry->pw_uid == 0) {
    said = "no unprivileged user " + name + ": the runner and the simulator run as root, which passes checks " +
           "the service's own user must meet";
    return std::nullopt;
  }
  qelhost::ProcessUser user{entry->pw_uid, entry->pw_gid, name};
  if (!Reaches(user, programs)) {
    said = "user " + name + " cannot reach the built programs: the runner and the simulator run as root, " +
           "which passes checks the service's own user must meet";
    return std::nullopt;
  }
  said = "the runner and the simulator run as " + name + " (uid " + std::to_string(user.uid) + ")";
  return user;
}

}  // namespace

std::optional<qelhost::ProcessUser> ServiceTestUser(const std::vector<std::string>& programs) {
  static std::once_flag once;
  static std::optional<qelhost::ProcessUser> user;
  // The first call's programs decide; later calls get the stored answer whatever they pass.
  std::call_once(once, [&] {
    std::string said;
    user = Choose(programs, said);
    std::cerr << said << std::endl;
  });
  return user;
}
