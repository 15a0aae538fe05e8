#pragma once

#include <string>

// The simulator's messages on standard error, stamped with the seconds since
// it started.
void Log(const std::string& text);
// Logged only with --verbose: every byte, request and signal.
void Trace(const std::string& text);
void SetVerbose(bool on);
// `what` with the text of the current errno.
std::string Errno(const std::string& what);
