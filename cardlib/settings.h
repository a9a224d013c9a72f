#pragma once
// The reader settings file "readers.conf" in the data directory: lines
// "key=value", one per reader model, holding the learned largest APDU size.
// Every read and write holds the data folder open as the walk of platform/paths takes
// it (every step from its base the user's or root's, writable by no one else, no
// link) and opens each file by name in it, never through a link and never waiting for
// a FIFO (paths::openOwnFile): nothing goes by the path, so a folder swapped in later
// gets nothing. A folder the walk refuses is neither read, written nor locked. A write
// makes the data folder when it is missing (0700, each step in the one above it held
// open; never the home), as the desktop programs would, so a user of the module alone
// keeps the learned sizes too; the first time in a process that the file cannot be
// kept for a reason of its folder or of the file, the system log says why
// ("readers.conf is not kept: ~/.local is writable by group staff").
// The file is parsed once per change (its inode, size and time stamp tell), so
// changes made by other processes are seen at the next call. Only a regular file
// of the user's of at most 64 KiB is read; one that exists but cannot be read is
// never replaced. A write replaces the file atomically (a temporary file created
// exclusively in the folder, then a rename in it) under an advisory lock
// ("readers.conf.lock", paths::FileLock) held across the read-modify-write,
// so two processes writing at once never tear the file or lose each other's
// entries. A write waits at most half a second for the lock: a lock held longer
// (another program, a stopped process) leaves the file as it is and the value
// unwritten, and for 30 s after that a write tries the lock once without waiting.
// A lesson (a size a failure lowered, which the processes after must find) waits up to
// a second and is then written without the lock, the file still replaced whole.
// Reads never wait for the lock.
//
// A reader model's entry is the text Reader/apdulimit.h describes (what the reader's APDU size
// rule stores: the sizes learnt, and what went unanswered); MW_Settings reads and writes it as
// it is.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Data/bytes.h"

constexpr int MW_SETTINGS_SUCCESS = 0;
constexpr int MW_SETTINGS_ERROR_FILE = -1;         // the file cannot be read or written
constexpr int MW_SETTINGS_ERROR_NOT_FOUND = -2;    // no such key
constexpr int MW_SETTINGS_ERROR_INVALID_KEY = -3;  // key with CR, LF or "=", value with CR or LF

class MW_Settings {
public:
    // Orders keys as C strings (strcmp).
    struct cmp_str {
        bool operator()(const MW_Bytes& a, const MW_Bytes& b) const;
    };
    using Map = std::map<MW_Bytes, MW_Bytes, cmp_str>;
    // What a write is worth: a hint is given up when the lock is held; a lesson is
    // written all the same (see above).
    enum class Write { Hint, Lesson };

    // Stores value under key and rewrites the file: 0, MW_SETTINGS_ERROR_FILE or
    // MW_SETTINGS_ERROR_INVALID_KEY. The section is not used.
    static int set(const char* section, const char* key, const char* value);
    // All entries (the first line of a key wins); 0 or MW_SETTINGS_ERROR_FILE.
    static int getAll(const char* section, Map& out);
    // Appends the value's bytes; 0 or MW_SETTINGS_ERROR_NOT_FOUND.
    static int get(const char* section, const char* key, std::vector<char>& value);

    // Saves a reader model's pair of APDU sizes as older callers wrote it
    // (MW_ApduLimit::pairText); the result of set.
    static int setReaderMaxAPDUSize(const char* readerName, int max, int next, bool extended,
                                    Write how = Write::Hint);
    // Loads the pair (MW_ApduLimit::pairOf): (-1, -1) when there is no record. Always 0.
    static int getReaderMaxAPDUSize(const char* readerName, int& max, int& next);
    // The reader model's entry as the file holds it: false when there is none.
    static bool getReaderApduText(const char* readerName, std::string& text);
    // Replaces the reader model's entry with what `update` makes of the one the file holds
    // (nullptr: none), read and written under the file's lock, so that what another process
    // stored meanwhile is seen; `update` returns false to leave the file as it is (0 then).
    // Otherwise the result of set.
    static int updateReaderApduText(const char* readerName,
                                    const std::function<bool(const std::string* now, std::string& text)>& update,
                                    Write how = Write::Hint);
    // The reader name up to its last space (a serial number or slot index).
    static MW_Bytes readerKey(const char* readerName);

    // How long a write waits for readers.conf.lock (default half a second). For tests
    // whose writers must never give up because the machine is slow.
    static void setLockWait(std::chrono::milliseconds wait);

private:
    static int setEntry(const char* key, const char* value, Write how);
    static int updateEntry(const char* key, const std::function<bool(const std::string* now, std::string& value)>& update,
                           Write how);
};

// The path of "readers.conf" for showing, empty when the data directory does not exist or is
// not sound (mac_setting_file). Nothing is opened by it.
MW_Bytes getSettingsFilename();
