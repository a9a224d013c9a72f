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
// Only makeSoundFolder (and makeLogsDir through it) makes folders.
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

// A folder of the suite's (the logs, readers.conf's data folder, the desktop programs' lock folder,
// settings and caches) is used only where no other user could have made it or can swap it. The walk
// starts at the base the system gave it (the home; for a folder outside the home, the folder its XDG
// variable names; "/" for a path under neither) and takes one step at a time down to the folder.
// Every folder on the way, the base included, must be sound:
//   - a folder, reached without a link;
//   - the user's or root's;
//   - writable by no one else: no write bit for others, and a write bit for its group only where that
//     group is the owner's private group, whose one member is the owner (umask 002 with per-user
//     groups is a common set-up; the rule Debian's OpenSSH applies to ~/.ssh);
//   - the base alone may also be a sticky folder open to all (HOME=/tmp): no one can rename or
//     remove what the user made in it, and what another user made first is refused below it.
// The suite's own folders (the first step named "kelvanor" below the base and every step below it)
// that older builds made open to the group or to others under the user's umask are narrowed to their
// owner (0700) when a walk finds them. Folders the suite makes are made 0700, whatever the umask, in
// the folder above them held open.
//
// Why a walk refused a folder: the step it stopped at, the errno (ENOENT a step is missing, ENOTDIR a
// step is no folder, ELOOP it is a link, EPERM it is another user's or others can write it, EINVAL a
// "." or ".." step, another errno from the system) and the step as found (lstat), so that `describe`
// can tell the user in words: "~/.local is writable by group staff".
//
// `narrowed` is told on success too: the walk narrowed a folder of the suite's own, so what another
// user put in it while it was open may still be there (a cache drops what it holds then).
struct Refusal {
    int err = 0;
    std::string step;
    bool found = false;  // `st` holds the step
    struct stat st {};
    bool narrowed = false;
};
// The refusal in words, the home shown as "~": "~/.local is writable by group staff", "~/.cache is
// another user's (alice)", "~/.local is a link", "~/.local/share/kelvanor/logs does not exist". It
// looks up user and group names (not for a child forked while other threads ran).
std::string describe(const Refusal& why);
// The same in parts, for a program that says it in its own language: what is wrong, the step as
// describe shows it ("~/.local"), and the name it involves (the other user's, the group's; the
// system's words for Reason::System).
enum class Reason { Sound, NoHome, Missing, NotFolder, Link, NotPlain, Roots, OtherUsers, OthersWrite, GroupWrites, System };
struct Explanation {
    Reason reason = Reason::Sound;
    std::string step;
    std::string name;
};
Explanation explain(const Refusal& why);

// openSoundFolder: `path` held open (O_PATH, close-on-exec), walked from its base one step at a time
// (openat, O_NOFOLLOW | O_DIRECTORY), so that the check and every use through the descriptor name the
// same folder whatever becomes of the path; -1 otherwise, errno telling why and `why` (when given) the
// step. isSoundSoFar: every step of `path` that exists is sound (one that is missing can only be made
// by the user, or in the base).
int openSoundFolder(const std::string& path, Refusal* why = nullptr);
bool isSoundSoFar(const std::string& path);
// The base `path` is walked from: the home when the path is it or lies below it, else the folder of the
// XDG variable it is or lies below, else "/". openSoundFolder and openLogsFolder with a base found
// before take no lock and read no variable: for a caller that may run in a child forked while
// other threads held the paths' lock (the card library's log).
std::string baseOf(const std::string& path);
int openSoundFolder(const std::string& path, const std::string& base, Refusal* why = nullptr);

// makeSoundFolder: as openSoundFolder, making every missing folder on the way (0700, each in the
// one above it held open; none below a folder that is not sound). The base is made only when it is
// the folder of an XDG variable (with the folders above it that are missing, as a fresh account's)
// or the root tests set: a home that does not exist is never made. The folder held open, or -1 with
// errno and `why` as above (ENOENT with an empty step when `path` is empty: no home).
int makeSoundFolder(const std::string& path, Refusal* why = nullptr);
// makeSoundFolder makes the base `base` (as baseOf gives it) when it is missing: the folder of an
// XDG variable or the root tests set; never the home, nor "/".
bool makesBase(const std::string& base);
// `path` as the user is shown it: the home as "~" ("~/.local/share/kelvanor").
std::string shownPath(const std::string& path);

// A folder or log of the user's own: what fstat or lstat gave is the effective user's, and writable
// by no one else (its group only where the group is the owner's private one). openLogsFolder: `path`
// (trailing slashes aside) held open by openSoundFolder, and itself the user's own; isOwnFolder: the
// same as a yes or no.
bool isUsersOwn(const struct stat& st);
int openLogsFolder(const std::string& path, Refusal* why = nullptr);
int openLogsFolder(const std::string& path, const std::string& base, Refusal* why = nullptr);
bool isOwnFolder(const std::string& path);

// The group `gid` holds the account `uid` alone: its listed members are none but that account, no
// other account of the password file has it as its own group, and with no member listed it is the
// account's own group.
bool isPrivateGroup(gid_t gid, uid_t uid);

// The log file `name` of the folder held open, opened for appending: created for its owner
// alone (0600, O_EXCL) when missing; an existing one only when it is a regular file of the
// user's with one name that neither its group nor others may read or write, as lstat shows it
// before it is opened (no other file is ever opened for writing) and fstat after. -1 otherwise.
// `st` receives the file as it was opened.
int openLogFile(int folder, const char* name, struct stat& st);

// Switches logging on: makes the logs folder as makeSoundFolder does. 0 when the logs folder exists
// afterwards as openLogsFolder takes it, else the errno of the step that failed, with the path it
// failed on in `failedAt` and the whole refusal in `why`; ENOENT with `failedAt` empty when there is
// no data folder (no home).
int makeLogsDir(std::string* failedAt = nullptr, Refusal* why = nullptr);

}  // namespace paths
}  // namespace kelvanor
