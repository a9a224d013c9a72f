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
// process's uid, as in a container or a service run under an arbitrary uid; or a home, from
// either, that is not a folder there: never made) a folder that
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

// A folder of the suite's that is written (the logs folder, the data folder of readers.conf) is
// used only where no other user could have made it or can swap it. The base the system gave it
// (the home; for a folder outside the home, the folder its XDG variable names) may be anything,
// /tmp included; every folder from the base down to the folder itself must be the user's or
// root's, writable by no one else (no write bit for its group or for others: a sticky folder open
// to all, where another user can make a name first, does not count) and reached without a link.
// A path under no base is walked from "/".
//
// openSoundFolder: the folder held open (O_PATH, close-on-exec), walked one step at a time from
// the base (openat, O_NOFOLLOW | O_DIRECTORY), so that the check and every use through the
// descriptor name the same folder whatever becomes of the path; -1 otherwise, errno telling why
// (ENOENT a step is missing, ENOTDIR a step is no folder, ELOOP it is a link, EPERM it is another
// user's or others can write it, EINVAL a "." or ".." step). isSoundSoFar: every step of `path`
// that exists is such a folder (one that is missing can only be made by the user, or in the base).
int openSoundFolder(const std::string& path);
bool isSoundSoFar(const std::string& path);
// The base `path` is walked from: the home when the path lies below it, else the folder of the
// XDG variable it lies below, else "/". openSoundFolder and openLogsFolder with a base found
// before take no lock and read no variable: for a caller that may run in a child forked while
// other threads held the paths' lock (the card library's log).
std::string baseOf(const std::string& path);
int openSoundFolder(const std::string& path, const std::string& base);

// A log (the card library's, an application's) goes only where no other user can read, fill
// or swap it: in a folder and a file of the user's own. isUsersOwn: what fstat or lstat gave
// is the effective user's, and neither its group nor the others may write it. openLogsFolder:
// `path` (trailing slashes aside) held open by openSoundFolder, and itself the user's own;
// isOwnFolder: the same as a yes or no.
bool isUsersOwn(const struct stat& st);
int openLogsFolder(const std::string& path);
int openLogsFolder(const std::string& path, const std::string& base);
bool isOwnFolder(const std::string& path);

// The log file `name` of the folder held open, opened for appending: created for its owner
// alone (0600, O_EXCL) when missing; an existing one only when it is a regular file of the
// user's with one name that neither its group nor others may read or write, as lstat shows it
// before it is opened (no other file is ever opened for writing) and fstat after. -1 otherwise.
// `st` receives the file as it was opened.
int openLogFile(int folder, const char* name, struct stat& st);

// Switches logging on: creates the logs folder and every missing folder above it
// (the XDG data folder itself when it is missing). A folder made here is made for
// its owner alone (0700); folders that exist are left as they are. Below the base
// (see openSoundFolder) each folder is made in the one above it held open, and none
// is made below a folder that is not sound. 0 when the logs folder exists afterwards
// as openLogsFolder takes it, else the errno of the step that failed (ENOTDIR when a
// file stands where a folder must be, ELOOP a link, EPERM a folder of another user's
// or one others can write), with the path it failed on in `failedAt`; ENOENT with
// `failedAt` empty when there is no data folder (no home).
int makeLogsDir(std::string* failedAt = nullptr);

}  // namespace paths
}  // namespace kelvanor
