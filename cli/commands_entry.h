#pragma once

// The one symbol libqelhost_commands.so exports: the whole command line.
#define QEL_COMMANDS_EXPORT __attribute__((visibility("default")))

using QelhostCommandsMain = int (*)(int argc, char** argv);

namespace qelhost {

constexpr char kCommandsLibrary[] = "libqelhost_commands.so";
constexpr char kCommandsMainSymbol[] = "qelhost_commands_main";

}  // namespace qelhost
