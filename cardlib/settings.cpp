#include "settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "logger.h"

static const char* const kSrc = "settings";

namespace {

std::mutex g_writeMutex;

bool hasLineBreak(const char* s)
{
    return std::strpbrk(s, "\r\n") != nullptr;
}

// Holds the advisory lock beside the file for one read-modify-write.
class FileLock {
public:
    explicit FileLock(const std::string& path)
    {
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool MW_Settings::cmp_str::operator()(const MW_Bytes& a, const MW_Bytes& b) const
{
    return std::strcmp(a.c_str(), b.c_str()) < 0;
}

MW_Bytes getSettingsFilename()
{
    std::string path = mac_setting_file("readers.conf");
    return MW_Bytes(static_cast<unsigned long>(path.size()), path.data());
}

int MW_Settings::getAll(const char*, Map& out)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS);
    MW_Bytes path = getSettingsFilename();
    FILE* f = path.size() > 0 ? std::fopen(path.c_str(), "rb") : nullptr;
    if (!f) {
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE, "Cannot open file %s",
                          path.c_str());
        return MW_SETTINGS_ERROR_FILE;
    }
    char line[300];
    while (std::fgets(line, sizeof line, f)) {
        MW_Bytes text(static_cast<unsigned long>(std::strlen(line)), line);
        std::memset(line, 0, sizeof line);
        MW_Bytes stripped = text.rstrip();
        const char* s = stripped.c_str();
        const char* eq = std::strchr(s, '=');
        if (!eq) continue;
        MW_Bytes key(static_cast<unsigned long>(eq - s), s);
        MW_Bytes value(static_cast<unsigned long>(std::strlen(eq + 1)), eq + 1);
        MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "k=(%s), v=(%s)", key.c_str(),
                         value.c_str());
        out.insert(std::make_pair(key, value));  // the first line of a key wins
    }
    std::fclose(f);
    MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, 0);
    return MW_SETTINGS_SUCCESS;
}

int MW_Settings::set(const char*, const char* key, const char* value)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS);
    if (!key || !value || hasLineBreak(key) || std::strchr(key, '=') || hasLineBreak(value)) {
        MW_LoggerC::ret2(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_INVALID_KEY,
                         "Key or value cannot be stored");
        return MW_SETTINGS_ERROR_INVALID_KEY;
    }
    MW_Bytes pathBytes = getSettingsFilename();
    const std::string path(pathBytes.c_str());
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "Settings path %s", path.c_str());
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos)
        MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "Settings dir %s",
                         path.substr(0, slash).c_str());
    if (path.empty()) {
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE, "Cannot open file %s",
                          path.c_str());
        return MW_SETTINGS_ERROR_FILE;
    }

    std::lock_guard<std::mutex> guard(g_writeMutex);
    FileLock lock(path);
    if (!lock.held()) {
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE, "Cannot lock file %s",
                          path.c_str());
        return MW_SETTINGS_ERROR_FILE;
    }
    Map entries;
    getAll(nullptr, entries);
    MW_Bytes k(static_cast<unsigned long>(std::strlen(key)), key);
    entries[k] = MW_Bytes(static_cast<unsigned long>(std::strlen(value)), value);

    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE, "Cannot open file %s",
                          tmp.c_str());
        return MW_SETTINGS_ERROR_FILE;
    }
    MW_LoggerC::log(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "SAVING FILE");
    bool ok = true;
    for (auto& e : entries) {
        MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "k=(%s), v=(%s)", e.first.c_str(),
                         e.second.c_str());
        std::string line = std::string(e.first.c_str()) + "=" + e.second.c_str() + "\n";
        ok = ok && writeAll(fd, line.data(), line.size());
    }
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE, "Cannot write file %s",
                          path.c_str());
        return MW_SETTINGS_ERROR_FILE;
    }
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "Set key '%s' with value '%s'", key,
                     value);
    MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, 0);
    return MW_SETTINGS_SUCCESS;
}

int MW_Settings::get(const char*, const char* key, std::vector<char>& value)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS);
    Map entries;
    getAll(nullptr, entries);
    auto it = key ? entries.find(MW_Bytes(static_cast<unsigned long>(std::strlen(key)), key)) : entries.end();
    if (it == entries.end()) {
        MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, MW_SETTINGS_ERROR_NOT_FOUND);
        return MW_SETTINGS_ERROR_NOT_FOUND;
    }
    value.insert(value.end(), it->second.begin(), it->second.end());
    MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, 0);
    return MW_SETTINGS_SUCCESS;
}

MW_Bytes MW_Settings::readerKey(const char* readerName)
{
    if (!readerName) return MW_Bytes();
    const char* last = std::strrchr(readerName, ' ');
    size_t n = last ? static_cast<size_t>(last - readerName) : std::strlen(readerName);
    return MW_Bytes(static_cast<unsigned long>(n), readerName);
}

int MW_Settings::setReaderMaxAPDUSize(const char* readerName, int max, int next, bool extended)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS);
    MW_Bytes key = readerKey(readerName);
    char value[64];
    if (max == 2147483647 || (max < 255 && extended)) {
        std::snprintf(value, sizeof value, "E");
        MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "Reader: %s is extended",
                         readerName ? readerName : "");
    } else {
        std::snprintf(value, sizeof value, (max > 255 || extended) ? "E:%i:%i" : "%i:%i", max, next);
        MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO,
                         "Reader: %s  is extended with len APDU %i, next test value APDU %i",
                         readerName ? readerName : "", max, next);
    }
    int rv = set("ReaderMaxAPDUSize", key.c_str(), value);
    MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, rv);
    return rv;
}

int MW_Settings::getReaderMaxAPDUSize(const char* readerName, int& max, int& next)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS);
    max = next = -1;
    MW_Bytes key = readerKey(readerName);
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "Read max APDU size for reader: %s",
                     key.c_str());
    std::vector<char> raw;
    if (get(nullptr, key.c_str(), raw) != 0) {
        MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, 0);
        return 0;
    }
    const std::string v(raw.begin(), raw.end());
    const size_t e = v.find('E');
    if (e == std::string::npos) {
        const size_t colon = v.find(':');
        max = std::atoi(v.c_str());
        next = colon == std::string::npos ? max : std::atoi(v.c_str() + colon + 1);
    } else {
        const size_t ec = v.find("E:");
        if (ec == std::string::npos) {
            max = next = 65535;
        } else {
            // "E:max:next"; a lone "E:max" (never written) reads as max, max.
            const std::string rest = v.substr(ec + 2);
            const size_t colon = rest.find(':');
            max = std::atoi(rest.c_str());
            next = colon == std::string::npos ? max : std::atoi(rest.c_str() + colon + 1);
        }
    }
    MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, 0);
    return 0;
}
