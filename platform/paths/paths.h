#pragma once
// Every per-user path of the suite is computed here, so that one call can move
// all of them (tests point the root at a temporary folder and never touch the
// real home).
//
// The folders follow the XDG base directories, as every program of the user's
// desktop does:
//
//   home        $HOME, else the password database (getpwuid_r), else none (below)
//   data        $XDG_DATA_HOME/kelvanor,   else <home>/.local/share/kelvanor   (readers.conf, instance files)
//   logs        <data>/logs                                                  (spdlog.log, one .log per application)
//   settings    $XDG_CONFIG_HOME/kelvanor, else <home>/.config/kelvanor
//   cache       $XDG_CACHE_HOME/kelvanor,  else <home>/.cache/kelvanor
//
// A variable counts only when it holds an absolute path (the XDG rule: a relative
// one is ignored). The variables are read with secure_getenv, so a set-user-ID or
// set-group-ID program that loads the suite (a PKCS#11 host) uses the password
// database and the default folders. This is the one place of the suite that reads
// them: the card library itself reads no environment variable and asks here.
//
// With a root set (setRoot) the root stands for the home and the variables are not
// read: every path lies under the root whatever the environment says.
//
// With no home (HOME unset or not absolute, and no entry in the password database for the
// process's uid, as in a container or a service run under an arbitrary uid) a folder that
// would lie under it has no path: its function returns "" and what needs the folder is off
// (the card library keeps no log and no readers.conf). There is no fallback to a shared
// folder such as /tmp, where another user could make the folders first and read or swap
// what goes into them. A folder named by its XDG variable is still used.
//
// Only makeLogsDir creates folders.
#include <sys/stat.h>

#include <string>

namespace kelvanor {
namespace paths {

std::string homeDir();
std::string dataDir();
std::string logsDir();
std::string settingsDir();
std::string cacheDir();

// Replaces the home directory for every path above and turns the XDG variables
// off (an empty string restores the real home and the variables). Thread-safe;
// later calls see the new root.
void setRoot(const std::string& root);

// A log (the card library's, an application's) goes only where no other user can read, fill
// or swap it: in a folder and a file of the user's own. isUsersOwn: what fstat or lstat gave
// is the effective user's, and neither its group nor the others may write it. isOwnFolder:
// `path`, trailing slashes aside, is such a folder itself, not a link to one.
bool isUsersOwn(const struct stat& st);
bool isOwnFolder(const std::string& path);

// Switches logging on: creates the logs folder and every missing folder above it
// (the XDG data folder itself when it is missing). A folder made here is made for
// its owner alone (0700); folders that exist are left as they are. 0 when the logs
// folder exists afterwards, else the errno of the step that failed (ENOTDIR when a
// file stands where a folder must be), with the path it failed on in `failedAt`;
// ENOENT with `failedAt` empty when there is no data folder (no home).
int makeLogsDir(std::string* failedAt = nullptr);

}  // namespace paths
}  // namespace kelvanor
