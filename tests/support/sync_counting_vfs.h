#pragma once

#include <functional>
#include <string>

// Counts the syncs SQLite asks of its files: a VFS that wraps the process's
// default one, forwards every call and counts xSync. Each xSync is one
// flush of one file to the disk (the first sync of a new journal or WAL
// file also flushes its folder within the same call).

// Makes the counting VFS the process's default; every connection opened
// afterwards goes through it. Safe to call more than once.
void InstallSyncCountingVfs();

// Syncs counted since the process started.
long long SqliteSyncCount();

// File locks refused as busy (another connection holds one) since the
// process started: a test's other connection can hold its lock until a
// writer has met it, rather than for a time of its own.
long long SqliteBusyLockCount();

// Called on the opening thread after every database file (not a journal)
// the VFS opened, with its name, before SQLite goes on: a test can put
// another connection on a file at that moment. Installs the VFS; nullptr
// removes the hook. Set it while no connection is being opened.
void SetSqliteOpenHook(std::function<void(const std::string& name)> hook);
