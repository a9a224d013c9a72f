#pragma once
// The reader settings file "readers.conf" in the data directory: lines
// "key=value", one per reader model, holding the learned largest APDU size.
// The file is parsed once per change (its inode, size and time stamp tell), so
// changes made by other processes are seen at the next call. Only a regular file
// of at most 64 KiB, not reached through a symbolic link, is read; one that
// exists but cannot be read is never replaced. A write replaces the file
// atomically (a temporary file created exclusively beside it, then a rename)
// under an advisory lock ("readers.conf.lock") held across the read-modify-write,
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

// The path of "readers.conf", empty when the data directory does not exist or is not sound
// (mac_setting_file): nothing is then read, written or locked.
MW_Bytes getSettingsFilename();
