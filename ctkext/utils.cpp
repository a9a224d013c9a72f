/*
 * Builds reader-based instance ids, adds and strips object id suffixes, formats bytes for the log,
 * and keeps the extension's current language table. The id and format helpers hold no state
 * between calls. The language part shares one mutex-guarded state: setLanguage loads a table from
 * the directory given to setDirectory and swaps it in whole, and localized looks texts up in
 * whichever table it finds there.
 */
#include "utils.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "Common/trace.h"
#include "gui_language.h"
#include "paths/paths.h"

MW_TRACE_SOURCE("ctkext/utils", MW_ErrorDomain::Library);

namespace kelvanor {
namespace ctkext {

namespace {

constexpr const char* kInstanceIdFile = "instance_id.txt";
constexpr size_t kMaxInstanceIdBytes = 4096;
constexpr unsigned kMaxSuffix = 255;

using Table = std::map<std::string, std::string>;

// The mutex guards all three other fields. The table is const behind a shared pointer, so a reader
// can go on using it after a switch has replaced it.
struct LanguageState {
    std::mutex mutex;
    std::string dir;
    std::string code;
    std::shared_ptr<const Table> table;
};

LanguageState& languageState()
{
    // Built on first use, which C++ makes thread-safe, so it does not depend on the initialisation
    // order of other globals.
    static LanguageState state;
    return state;
}

// key=value per line, split at the first "="; blank lines and "#" lines skipped.
std::optional<Table> readTable(const std::string& path)
{
    std::ifstream in(path);
    if (!in) return std::nullopt;
    Table table;
    std::string line;
    while (std::getline(in, line)) {
        // getline leaves the carriage return of a CRLF file in place; kept, it would end up in
        // every value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        // Lines without "=" or with an empty key are ignored. "a=b=c" gives key "a" and value
        // "b=c"; a repeated key keeps its last value.
        if (eq == std::string::npos || eq == 0) continue;
        table[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return table;
}

}  // namespace

std::string Utils::getInstanceId(const std::string& readerName, const std::string& documentsDir)
{
    // The id without a prefix, and the result whenever the folder or file cannot be used or the
    // file is empty.
    const std::string own = md5String(readerName.empty() ? "unknown" : readerName);
    if (documentsDir.empty()) return own;
    // Read through the folder held open as paths' walk found it (every step the user's alone,
    // no link), without following a link or waiting on a FIFO, only from a regular file of the
    // user's, and at most kMaxInstanceIdBytes of it.
    const int folder = kelvanor::paths::openSoundFolder(documentsDir);
    if (folder < 0) return own;
    const int fd = ::openat(folder, kInstanceIdFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(folder);
    if (fd < 0) return own;
    std::string prefix;
    struct stat st;
    // Checked on the open descriptor, not the path, so the file tested is the very one that is
    // read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        char buf[kMaxInstanceIdBytes];
        ssize_t n;
        // Each read asks only for what is left of the limit: after 1000 bytes the next asks for
        // 3096, so the prefix never exceeds 4096. An interrupted read is repeated.
        while (prefix.size() < sizeof(buf) && (n = ::read(fd, buf, sizeof(buf) - prefix.size())) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            prefix.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (prefix.empty()) return own;
    MW_INFO(MW_LOG_INFO, "InstanceId was read from file");
    return prefix + ":" + own;
}

// Tries suffixes in rising order: with id+01 and id+02 in used, the result is id+03.
Bytes Utils::guidAddSuffix(const Bytes& id, const std::vector<Bytes>& used)
{
    for (unsigned s = 1; s <= kMaxSuffix; ++s) {
        Bytes candidate = id;
        candidate.push_back(static_cast<uint8_t>(s));
        if (std::find(used.begin(), used.end(), candidate) == used.end()) return candidate;
    }
    // The id itself may be another object's id with its suffix (an empty id's are the
    // single bytes): no id is ever handed out twice, so there is none.
    MW_ERROR("guidAddSuffix error, to many guids");
    return {};
}

Bytes Utils::guidRemoveSuffix(const Bytes& objectId)
{
    if (objectId.empty()) return {};
    return Bytes(objectId.begin(), objectId.end() - 1);
}

const char* Utils::operationName(int operation)
{
    static const char* const names[] = {"none", "read", "sign", "decr", "agrm"};
    // Keeps the index inside the table; callers have to handle the null, as printing it with %s is
    // undefined.
    if (operation < 0 || operation > 4) return nullptr;
    return names[operation];
}

// "unknown" gives "007" followed by 32 hex digits. The count is padded to three digits but not
// cut, so 1234 bytes give "1234". If the digest fails, the count stands alone.
std::string Utils::md5String(const std::string& text)
{
    const std::size_t length = std::strlen(text.c_str());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(text.data(), length, digest, &digestLength, EVP_md5(), nullptr) != 1) digestLength = 0;
    char count[24];
    std::snprintf(count, sizeof count, "%03zu", length);
    std::string out = count;
    for (unsigned i = 0; i < digestLength; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        out += b;
    }
    return out;
}

// The bytes 01 02 03 04 05 give " 01020304 05", leading blank included; empty data gives an empty
// string.
std::string Utils::toHex(const Bytes& data)
{
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i % 4 == 0) out += ' ';
        char b[3];
        std::snprintf(b, sizeof b, "%02X", data[i]);
        out += b;
    }
    return out;
}

int Utils::toInt(const Bytes& data)
{
    uint32_t v = 0;
    // The bytes 02 01 give 2 + (1 << 8) = 258. Shifting as unsigned keeps a fourth byte of 0x80 or
    // more from overflowing a signed int; the result is then negative.
    for (std::size_t i = 0; i < 4 && i < data.size(); ++i) v |= static_cast<uint32_t>(data[i]) << (8 * i);
    return static_cast<int>(v);
}

const std::vector<std::string>& Language::shippedLanguages()
{
    static const std::vector<std::string> codes = {"en", "pl"};
    return codes;
}

// Only stores the path: a table already loaded stays in use until the next setLanguage.
void Language::setDirectory(const std::string& dir)
{
    LanguageState& s = languageState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.dir = dir;
}

bool Language::setLanguage(const std::optional<std::string>& code)
{
    LanguageState& s = languageState();
    if (!code) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.code.clear();
        s.table.reset();
        return true;
    }
    const auto& shipped = shippedLanguages();
    if (std::find(shipped.begin(), shipped.end(), *code) == shipped.end()) {
        MW_ERROR("language refused: not one of the shipped languages");
        return false;
    }
    std::string dir;
    {
        // The directory is copied so that the file is read without the lock, and look-ups do not
        // wait for the disk.
        std::lock_guard<std::mutex> lock(s.mutex);
        dir = s.dir;
    }
    auto table = readTable(dir + "/" + *code + ".strings");
    if (!table) {
        MW_ERROR("language table of %s cannot be read", code->c_str());
        return false;
    }
    auto shared = std::make_shared<const Table>(std::move(*table));
    // Code and table change under one lock, and only after the table has loaded, so a failure
    // leaves the old pair in place.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.code = *code;
    s.table = std::move(shared);
    return true;
}

std::string Language::choose(const std::string& setting)
{
    return choose(setting, QLocale().name().toStdString());
}

std::string Language::choose(const std::string& setting, const std::string& systemLocale)
{
    QStringList shipped;
    for (const std::string& code : shippedLanguages()) shipped << QString::fromStdString(code);
    return GuiLanguage::choose(QString::fromStdString(setting), shipped, QString::fromStdString(systemLocale))
        .toStdString();
}

// Returns setLanguage's result, so false means the previous language is still in use.
bool Language::follow(const std::string& setting)
{
    return setLanguage(choose(setting));
}

std::string Language::storedSetting()
{
    return GuiLanguage::storedSetting().toStdString();
}

std::string Language::current()
{
    LanguageState& s = languageState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.code;
}

std::string Language::localized(const std::string& key)
{
    std::shared_ptr<const Table> table;
    {
        LanguageState& s = languageState();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Copying the pointer keeps this table alive after the lock is released, even if a switch
        // replaces it during the search.
        table = s.table;
    }
    if (!table) return key;
    auto it = table->find(key);
    return it == table->end() ? key : it->second;
}

}  // namespace ctkext
}  // namespace kelvanor
