#pragma once
// Every per-user path of the suite is computed here, so that one call can move
// all of them (tests point the root at a temporary folder and never touch the
// real home). Nothing here reads environment variables.
//
//   home        from the password database (getpwuid_r), or the root set by setRoot
//   data        <home>/.local/share/kelvanor      (readers.conf, instance files)
//   logs        <data>/logs                       (spdlog.log, one .log per application)
//   settings    <home>/.config/kelvanor
//
// None of the functions creates a directory.
#include <string>

namespace kelvanor {
namespace paths {

std::string homeDir();
std::string dataDir();
std::string logsDir();
std::string settingsDir();

// Replaces the home directory for every path above (an empty string restores the
// real home). Thread-safe; later calls see the new root.
void setRoot(const std::string& root);

}  // namespace paths
}  // namespace kelvanor
