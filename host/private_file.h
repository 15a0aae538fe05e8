#pragma once

#include <string>
#include <system_error>

// The modes of the files and folders the host makes: readable by the owner's
// group (an operator's tools), by no one else, whatever the umask. Door
// events, captures and the cache hold card numbers.
constexpr unsigned kPrivateFileMode = 0640;
constexpr unsigned kPrivateDirectoryMode = 0750;

// open(2) with O_CLOEXEC; a file this call creates gets kPrivateFileMode
// exactly. A file that was there keeps its mode: its owner chose it. Returns
// the descriptor, or -1 with errno set.
int OpenPrivateFile(const std::string& path, int flags);

// Makes `path` and any missing parents; every folder this call makes gets
// kPrivateDirectoryMode exactly. Folders that were there are left alone.
void MakePrivateDirectories(const std::string& path, std::error_code& ec);
