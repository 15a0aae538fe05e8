#pragma once

// Counts the syncs SQLite asks of its files: a VFS that wraps the process's
// default one, forwards every call and counts xSync. Each xSync is one
// flush of one file to the disk (the first sync of a new journal or WAL
// file also flushes its folder within the same call).

// Makes the counting VFS the process's default; every connection opened
// afterwards goes through it. Safe to call more than once.
void InstallSyncCountingVfs();

// Syncs counted since the process started.
long long SqliteSyncCount();
