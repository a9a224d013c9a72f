/*
 * Converts between numbers, bytes and text, and wraps a few system calls for files, directories,
 * threads and time. The functions work on their arguments alone and mostly report trouble through
 * an empty result or a code. The one with a protocol of its own is isPACEprohibited, which checks
 * a length-and-digest frame and then narrows the caller's pointer to the payload.
 */
#include "commonstr.h"

#include "Data/bytes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

int fopen_s(FILE** file, const char* path, const char* mode)
{
    if (file == nullptr) return EINVAL;
    *file = nullptr;
    if (path == nullptr || mode == nullptr) return EINVAL;
    // Clears an old error first, so that a failed fopen which sets no errno falls back to EINVAL
    // instead of reporting something stale.
    errno = 0;
    *file = fopen(path, mode);
    if (*file == nullptr) return errno != 0 ? errno : EINVAL;
    return 0;
}

// Bytes 01 02 with initial 0 give 0x0102 (258) big-endian and 0x0201 (513) otherwise. With initial
// 1 the big-endian result is 0x010102.
unsigned long byte2ULong(std::vector<unsigned char> value, bool bigEndian, unsigned long initial)
{
    unsigned long result = initial;
    if (bigEndian) {
        for (unsigned char b : value) result = (result << 8) | b;
    } else {
        for (auto it = value.rbegin(); it != value.rend(); ++it) result = (result << 8) | *it;
    }
    return result;
}

std::vector<unsigned char> ULong2Byte(unsigned long long value)
{
    std::vector<unsigned char> out;
    for (int shift = 56; shift >= 0; shift -= 8) {
        unsigned char b = static_cast<unsigned char>(value >> shift);
        // Zeros are dropped only until the first non-zero byte is stored: 0x0100 gives 01 00,
        // keeping the inner zero.
        if (b != 0 || !out.empty()) out.push_back(b);
    }
    if (out.empty()) out.push_back(0);
    return out;
}

std::vector<char> ulongToHexString(unsigned long long value)
{
    // Room for the 16 digits of a 64-bit value and the terminating zero.
    char text[17] = {0};
    int n = snprintf(text, sizeof(text), "%llX", value);
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    // The length follows the digits once they pass eight: 0x1F gives 9 bytes, 0x100000000 has nine
    // digits and gives 10.
    std::vector<char> out(len + 1 > 9 ? len + 1 : 9, 0);
    memcpy(out.data(), text, len);
    return out;
}

void removeFrontBytes(std::vector<unsigned char>& value, unsigned char octet)
{
    size_t i = 0;
    while (i < value.size() && value[i] == octet) ++i;
    // 00 00 05 becomes 05 with octet 00, while 00 00 stays whole, so a zero value never turns into
    // an empty one.
    if (i == 0 || i == value.size()) return;
    value.erase(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(i));
}

void memCopy(void* dst, size_t dstSize, const void* src, size_t srcSize)
{
    if (dst == nullptr || src == nullptr || dstSize == 0 || srcSize == 0) return;
    // memmove keeps the copy right even when the two ranges overlap.
    memmove(dst, src, dstSize < srcSize ? dstSize : srcSize);
}

std::vector<unsigned char> cstr2Bytes(const char* format, ...)
{
    constexpr size_t kWork = 5000;
    std::vector<unsigned char> out;
    if (format == nullptr) return out;
    char* work = static_cast<char*>(malloc(kWork));
    if (work == nullptr) return out;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(work, kWork, format, args);
    va_end(args);
    // vsnprintf returns the length the full text needs, so 5000 already means a cut text; 4999
    // characters is the longest accepted.
    if (n > 0 && static_cast<size_t>(n) < kWork) out.assign(work, work + n);
    // The text may be secret, and a plain memset before free could be optimised away. The returned
    // bytes are the caller's to wipe.
    OPENSSL_cleanse(work, kWork);
    free(work);
    return out;
}

void removeChar(char* text, char c)
{
    if (text == nullptr) return;
    // The write position never passes the read position, so one pass in place is enough: "a-b-c"
    // without "-" becomes "abc".
    char* w = text;
    for (char* r = text; *r != '\0'; ++r) {
        if (*r != c) *w++ = *r;
    }
    *w = '\0';
}

char pathSep()
{
    return '/';
}

bool dirExists(const char* path)
{
    if (path == nullptr || strlen(path) < 2) return false;
    struct stat st;
    return stat(path, &st) == 0;
}

int dirCreate(const char* path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Parent directories must exist already, and an existing path gives -1 with errno set to
    // EEXIST.
    return mkdir(path, 0700);
}

uint64_t currThreadId()
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

int getDateTime(char* buffer, size_t size)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    char date[32];
    size_t dlen = strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
    date[dlen] = '\0';
    char dummy[1];
    if (buffer == nullptr || size == 0) {
        buffer = dummy;
        size = 1;
    }
    return snprintf(buffer, size, "%s.%03ld", date, static_cast<long>(tv.tv_usec / 1000));
}

bool isDebug()
{
    return false;
}

bool sdkMode()
{
    return false;
}

std::string MW_CommonStr::byte2HexStr(std::vector<unsigned char> value, bool spaced, bool upper)
{
    // Sized for the full output, then cut to the count mwHexDigits returns. For empty input,
    // &out[0] still points at the string's terminator.
    std::string out(value.size() * (spaced ? 3 : 2), '\0');
    out.resize(mwHexDigits(value.data(), value.size(), spaced, upper, &out[0]));
    return out;
}

std::vector<unsigned char> MW_CommonStr::str2Bytes(std::string text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

std::string MW_CommonStr::byte2Str(std::vector<unsigned char> value)
{
    return std::string(value.begin(), value.end());
}

std::string MW_CommonStr::ulongToHexString(unsigned long long value)
{
    // The leading :: picks the free function; without it the name would find this method itself.
    std::vector<char> text = ::ulongToHexString(value);
    return std::string(text.data());
}

std::string MW_CommonStr::toLower(const std::string& text)
{
    std::string out(text);
    // The cast matters: passing tolower a negative char is undefined.
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string MW_CommonStr::tail(const std::string& text, size_t n)
{
    if (text.size() <= n) return text;
    return text.substr(text.size() - n);
}

std::string MW_CommonStr::wchar_t2str(const wchar_t* text)
{
    std::string out;
    if (text == nullptr) return out;
    // Lossy above 0xFF: U+0105 becomes byte 05.
    for (const wchar_t* p = text; *p != L'\0'; ++p)
        out.push_back(static_cast<char>(static_cast<unsigned char>(static_cast<uint32_t>(*p) & 0xFF)));
    return out;
}

std::string MW_CommonStr::decodeBase64(const std::string& text)
{
    // The upper limit keeps the size within the int that EVP_DecodeBlock takes.
    if (text.empty() || text.size() > 0x7FFFFFFF) return std::string();
    std::vector<unsigned char> out(text.size() + 3);
    int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n <= 0) return std::string();
    // The decoder turns each "=" of padding into a zero byte; those are not data.
    size_t end = text.size();
    while (end > 0 && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    int pads = 0;
    while (end > 0 && pads < 2 && text[end - 1] == '=') {
        --end;
        ++pads;
    }
    if (pads > n) pads = n;
    // "QQ==" decodes to three bytes, 41 00 00; two pads come off and "A" remains.
    return std::string(out.begin(), out.begin() + (n - pads));
}

bool MW_CommonStr::isPACEprohibited(unsigned char*& data, unsigned long& length)
{
    constexpr unsigned long kDigestText = 40;
    if (data == nullptr || length == 0) return true;
    const unsigned long total = data[0];
    // The smallest block is 42: one length byte, one CAN byte and 40 digest characters. Being held
    // in one byte, the length can't exceed 255.
    if (total != length || total < kDigestText + 2) return true;
    // For a block of 47 bytes the CAN has 6, at offsets 1 to 6, and the digest text starts at
    // offset 7.
    const unsigned long canLen = total - kDigestText - 1;

    // The digest of a short CAN gives the CAN away as well as the CAN itself: it is
    // made and written out in buffers of this frame, wiped before they go.
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(data + 1, canLen, digest);
    static const char kHexDigits[] = "0123456789abcdef";
    char hex[kDigestText];
    for (std::size_t i = 0; i < sizeof(digest); ++i) {
        hex[2 * i] = kHexDigits[digest[i] >> 4];
        hex[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
    OPENSSL_cleanse(digest, sizeof(digest));
    // Compares in constant time, so timing doesn't show how many digest characters matched.
    const bool same = CRYPTO_memcmp(hex, data + 1 + canLen, kDigestText) == 0;
    OPENSSL_cleanse(hex, sizeof(hex));
    if (!same) return true;
    // Both outputs change only after the digest matched. The pointer still lies inside the
    // caller's block, so it must not be freed or outlive that block.
    data += 1;
    length = canLen;
    return false;
}

bool MW_CommonStr::isLoggedUser()
{
    return true;
}
