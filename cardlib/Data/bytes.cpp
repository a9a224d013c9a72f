/*
 * Provides the wiping, BER length and hex helpers, and the byte string MW_Bytes built on two
 * SecureVector buffers. Changes go to content_ alone in the append family; text_ is a cache that
 * c_str() compares with the content and rebuilds when they differ, so those methods need not
 * invalidate it. Slices and renderings fill a new object and leave the source as it was. Formatted
 * text passes through one shared helper, which wipes its scratch buffer.
 */
#include "Data/bytes.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "logger.h"

namespace {

const char* const kSource = "Data/bytes";
constexpr size_t kFormatBuffer = 5000;

void traceIn(const char* fn)
{
    MW_LoggerC::call1(fn, kSource, __LINE__, MW_LOG_BYTES);
}
void traceOut(const char* fn)
{
    MW_LoggerC::end1(fn, kSource, __LINE__, MW_LOG_BYTES);
}
void traceRet(const char* fn, int rv)
{
    MW_LoggerC::ret1(fn, kSource, __LINE__, MW_LOG_BYTES, rv);
}

// Formats into a 5000-byte heap buffer and appends at most its first 4999
// characters; an empty result or a formatting error appends nothing. The buffer is
// wiped before it is freed, since formatted text can carry secrets.
bool appendFormatted(SecureVector<unsigned char>& out, const char* format, va_list args)
{
    char* buffer = static_cast<char*>(std::malloc(kFormatBuffer));
    if (buffer == nullptr) return false;
    int n = std::vsnprintf(buffer, kFormatBuffer, format, args);
    if (n > 0) {
        // vsnprintf returns the length the full text would have had, not what it wrote. A result
        // of 6000 therefore has to be cut to 4999, the last byte of the buffer being the
        // terminator, which is not appended.
        size_t take = static_cast<size_t>(n) < kFormatBuffer - 1 ? static_cast<size_t>(n) : kFormatBuffer - 1;
        out.append(reinterpret_cast<const unsigned char*>(buffer), take);
    }
    mwSecureWipe(buffer, kFormatBuffer);
    std::free(buffer);
    return true;
}

}  // namespace

void mwSecureWipe(void* p, size_t n)
{
    if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void mwWipe(std::vector<unsigned char>& v)
{
    // The wipe must come before clear(), which sets the size to zero and would leave nothing to
    // overwrite.
    mwSecureWipe(v.data(), v.size());
    v.clear();
}

size_t mwBerLength(unsigned long long n, unsigned char* out)
{
    if (n < 0x80) {
        out[0] = static_cast<unsigned char>(n);
        return 1;
    }
    // Long form: k counts the significant bytes of n, which are then written highest first. For n
    // = 300 (0x012C) k is 2, the output is 82 01 2C and 3 is returned; n = 128 gives 81 80.
    unsigned k = 0;
    for (unsigned long long v = n; v != 0; v >>= 8) ++k;
    out[0] = static_cast<unsigned char>(0x80 + k);
    for (unsigned i = 0; i < k; ++i) out[1 + i] = static_cast<unsigned char>(n >> (8 * (k - 1 - i)));
    return 1 + k;
}

size_t mwHexDigits(const unsigned char* p, size_t n, bool spaced, bool upper, char* out)
{
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    const char* digits = upper ? kUpper : kLower;
    size_t at = 0;
    // The high half of a byte comes first, so 0x3C gives '3' then 'C'. No terminator is written
    // and the room in out is not checked, so the caller sizes it for 2n or 3n characters.
    for (size_t i = 0; i < n; ++i) {
        out[at++] = digits[p[i] >> 4];
        out[at++] = digits[p[i] & 0x0F];
        if (spaced) out[at++] = ' ';
    }
    return at;
}

std::string mwHexText(const std::vector<unsigned char>& v)
{
    std::string out(2 * v.size(), '\0');
    // For an empty vector &out[0] is still valid, as it refers to the string's terminator, and
    // nothing is written.
    mwHexDigits(v.data(), v.size(), false, true, &out[0]);
    return out;
}

MW_Bytes::MW_Bytes() {}

MW_Bytes::MW_Bytes(const char* format, ...)
{
    traceIn("MW_Bytes");
    content_.clear();
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        appendFormatted(content_, format, args);
        va_end(args);
    }
    traceOut("MW_Bytes");
}

MW_Bytes::MW_Bytes(std::vector<char> v, unsigned long count)
{
    append(v, count);
    // The parameter is this constructor's own copy, and a std::vector frees its memory without
    // wiping it. The SecureVector constructors need no such step because their parameters wipe
    // themselves.
    mwSecureWipe(v.data(), v.size());
}

MW_Bytes::MW_Bytes(std::vector<unsigned char> v, unsigned long count)
{
    append(v, count);
    mwSecureWipe(v.data(), v.size());
}

MW_Bytes::MW_Bytes(SecureVector<char> v, unsigned long count)
{
    append(v, count);
}

MW_Bytes::MW_Bytes(SecureVector<unsigned char> v, unsigned long count)
{
    append(v, count);
}

MW_Bytes::MW_Bytes(std::initializer_list<unsigned char> list)
{
    for (unsigned char b : list) content_.push_back(b);
}

MW_Bytes::MW_Bytes(unsigned long count, const char* p)
{
    // The count is taken at its word, so p must point to that many readable bytes. A null p or a
    // zero count leaves the content empty.
    content_.append(reinterpret_cast<const unsigned char*>(p), count);
}

MW_Bytes::MW_Bytes(unsigned long count, const unsigned char* p)
{
    content_.append(p, count);
}

MW_Bytes::MW_Bytes(const MW_Bytes& other) : content_(other.content_), text_(other.text_) {}

MW_Bytes& MW_Bytes::operator=(const MW_Bytes& other)
{
    if (this == &other) return *this;
    text_.clear();
    content_.clear();
    content_ = other.content_;
    text_ = other.text_;
    return *this;
}

MW_Bytes::~MW_Bytes()
{
    // The text cache goes first, then the content (both wipe themselves).
    text_.clear();
}

void MW_Bytes::append(const char* p, unsigned long count)
{
    traceIn("append");
    content_.append(reinterpret_cast<const unsigned char*>(p), count);
    traceOut("append");
}

void MW_Bytes::append(const std::vector<char>& v, unsigned long count)
{
    traceIn("append");
    size_t n = (count == 0 || count > v.size()) ? v.size() : count;
    content_.append(reinterpret_cast<const unsigned char*>(v.data()), n);
    traceOut("append");
}

void MW_Bytes::append(const std::vector<unsigned char>& v, unsigned long)
{
    traceIn("append");
    content_.append(v.data(), v.size());
    traceOut("append");
}

void MW_Bytes::append(const SecureVector<char>& v, unsigned long count)
{
    traceIn("append");
    size_t n = (count == 0 || count > v.size()) ? v.size() : count;
    content_.append(reinterpret_cast<const unsigned char*>(v.data()), n);
    traceOut("append");
}

void MW_Bytes::append(const SecureVector<unsigned char>& v, unsigned long count)
{
    traceIn("append");
    size_t n = (count == 0 || count > v.size()) ? v.size() : count;
    content_.append(v.data(), n);
    traceOut("append");
}

void MW_Bytes::append(const unsigned char& b)
{
    content_.push_back(b);
}

void MW_Bytes::append(MW_Bytes other)
{
    traceIn("append");
    // The parameter is already a copy, so a string can be appended to itself: "ab" becomes "abab".
    content_.append(other.content_);
    traceOut("append");
}

void MW_Bytes::appendf(const char* format, ...)
{
    traceIn("appendf");
    if (format == nullptr) {
        traceOut("appendf");
        return;
    }
    va_list args;
    va_start(args, format);
    bool done = appendFormatted(content_, format, args);
    va_end(args);
    // The closing trace is left out only when the format buffer could not be allocated. A
    // formatting error still counts as done, although nothing was appended.
    if (done) traceOut("appendf");
}

void MW_Bytes::push_back(unsigned char b)
{
    traceIn("push_back");
    content_.push_back(b);
    traceOut("push_back");
}

SecureVector<unsigned char> MW_Bytes::data() const
{
    // A deep copy: writes to it do not reach this object, and a pointer taken from the unnamed
    // result dies with it at the end of the full expression.
    return content_;
}

std::vector<unsigned char> MW_Bytes::dataVector() const
{
    return content_.toVector();
}

const char* MW_Bytes::c_str() const
{
    traceIn("c_str");
    size_t n = content_.size();
    // The cache is current when it holds the content plus one zero byte. Comparing the bytes as
    // well as the size catches edits made through at(): "abc" changed to "abd" keeps its length
    // but not its match. After clear() the cache has size 0, not 1, so even empty content gets a
    // terminator written. A rebuild frees the old array, which ends the life of pointers returned
    // earlier.
    bool current = text_.size() == n + 1 && (n == 0 || std::memcmp(text_.data(), content_.data(), n) == 0);
    if (!current) {
        text_.clear();
        text_.append(content_);
        text_.push_back(0);
    }
    traceOut("c_str");
    return reinterpret_cast<const char*>(text_.data());
}

unsigned char& MW_Bytes::at(unsigned long i)
{
    // The reference goes stale as soon as the content grows, because growth moves the elements to
    // a new array and frees the old one.
    return content_[i];
}

unsigned char MW_Bytes::at(unsigned long i) const
{
    return content_[i];
}

const unsigned char* MW_Bytes::begin() const
{
    return content_.begin();
}

const unsigned char* MW_Bytes::end() const
{
    return content_.end();
}

int MW_Bytes::size() const
{
    traceIn("size");
    int n = static_cast<int>(static_cast<uint32_t>(content_.size()));
    traceRet("size", n);
    return n;
}

int MW_Bytes::length() const
{
    traceIn("length");
    int n = static_cast<int>(static_cast<uint32_t>(content_.size()));
    traceRet("length", n);
    return n;
}

bool MW_Bytes::operator==(const MW_Bytes& other) const
{
    return content_ == other.content_;
}

int MW_Bytes::find(const char* needle) const
{
    traceIn("find");
    int rv = -1;
    // The needle ends at its first zero byte, so zero bytes cannot be searched for, though the
    // search runs past those in the content.
    size_t m = needle == nullptr ? 0 : std::strlen(needle);
    size_t n = content_.size();
    if (m > 0) {
        const unsigned char* hay = content_.data();
        // Written as i + m <= n because n - m would wrap round when the needle is longer than the
        // content.
        for (size_t i = 0; i + m <= n; ++i) {
            if (hay[i] == static_cast<unsigned char>(needle[0]) && std::memcmp(hay + i, needle, m) == 0) {
                rv = static_cast<int>(i);
                break;
            }
        }
    }
    traceRet("find", rv);
    return rv;
}

int MW_Bytes::find_last_of(unsigned char b) const
{
    // i stays one above the index it looks at, so the unsigned counter can stop at 0 after
    // checking index 0.
    for (size_t i = content_.size(); i > 0; --i) {
        if (content_[i - 1] == b) return static_cast<int>(i - 1);
    }
    return -1;
}

MW_Bytes MW_Bytes::substr(long long pos, long long len) const
{
    traceIn("substr");
    MW_Bytes out;
    long long total = static_cast<long long>(content_.size());
    // pos == total is accepted and gives an empty result. The bound also keeps total - pos from
    // going negative in the next step: with 10 bytes, pos 3 and len 4 take indexes 3 to 6, while
    // len 20 exceeds the 7 left and stops at the end.
    if (total > 0 && pos >= 0 && pos <= total) {
        // pos + len cut at the end, compared without overflowing
        long long endPos = (len < 0 || len > total - pos) ? total : pos + len;
        if (endPos > pos) out.content_.append(content_.data() + pos, static_cast<size_t>(endPos - pos));
    }
    traceOut("substr");
    return out;
}

MW_Bytes MW_Bytes::subTo(unsigned long first, unsigned long second) const
{
    // second is an end index, not a length: subTo(2, 5) takes indexes 2 to 4. When second is below
    // first the unsigned difference wraps and substr runs to the end, so subTo(5, 2) on 10 bytes
    // gives the last five.
    return substr(static_cast<long long>(first), static_cast<long long>(second - first));
}

MW_Bytes MW_Bytes::rstrip() const
{
    size_t n = content_.size();
    // Tabs and zero bytes stop the scan like other content. If every byte is trimmed, n reaches 0
    // and the result is empty.
    while (n > 0) {
        unsigned char c = content_[n - 1];
        if (c != 0x20 && c != 0x0D && c != 0x0A) break;
        --n;
    }
    MW_Bytes out;
    out.content_.append(content_.data(), n);
    return out;
}

// The three renderings below build their output in a buffer sized up front; the
// per-byte trace pairs stand for the bytes they emit.
void MW_Bytes::tracePushBacks(size_t n)
{
    // Checked once up front, so that a large rendering does not pay for two trace calls per byte
    // when the level is off.
    if (!MW_LoggerC::levelEnabled(MW_LOG_BYTES | MW_LOG_INFO | MW_LOG_TRACE)) return;
    for (size_t i = 0; i < n; ++i) {
        traceIn("push_back");
        traceOut("push_back");
    }
}

MW_Bytes MW_Bytes::removeChar(unsigned char c) const
{
    traceIn("removeChar");
    MW_Bytes out;
    // Sized for the case that nothing is removed, then cut to the n bytes kept: "a-b-c" without
    // '-' starts with 5 elements and ends with 3.
    out.content_.resize(content_.size());
    size_t n = 0;
    for (unsigned char b : content_) {
        if (b != c) out.content_[n++] = b;
    }
    out.content_.resize(n);
    tracePushBacks(n);
    traceOut("removeChar");
    return out;
}

MW_Bytes MW_Bytes::toHex(bool spaced, bool upper) const
{
    traceIn("toHex");
    // The buffer must match what mwHexDigits writes, since that function is given no limit. Spaced
    // output takes three characters per byte because the last byte gets a space too: 0A FF fills
    // six.
    size_t per = spaced ? 3 : 2;
    MW_Bytes out;
    out.content_.resize(content_.size() * per);
    const size_t n =
        mwHexDigits(content_.data(), content_.size(), spaced, upper, reinterpret_cast<char*>(out.content_.data()));
    tracePushBacks(n);
    traceOut("toHex");
    return out;
}

MW_Bytes MW_Bytes::toPlainText() const
{
    traceIn("toPlainText");
    MW_Bytes out;
    out.content_.resize(content_.size());
    size_t n = 0;
    // One character per byte keeps positions aligned with the source: 41 00 7F becomes "A..".
    for (unsigned char b : content_) out.content_[n++] = (b >= 0x20 && b <= 0x7E) ? b : '.';
    tracePushBacks(n);
    traceOut("toPlainText");
    return out;
}

void MW_Bytes::resize(unsigned long n)
{
    content_.resize(n);
}

void MW_Bytes::pop_back()
{
    traceIn("pop_back");
    // Without the check, size() - 1 on empty content would wrap to a huge length for resize.
    if (!content_.empty()) content_.resize(content_.size() - 1);
    traceOut("pop_back");
}

void MW_Bytes::fill0()
{
    traceIn("fill0");
    // Capacity exceeds size after a shrink, and the larger of the two covers the whole array.
    // Since the size stays, three bytes become three zero bytes and length() still returns 3.
    size_t room = content_.capacity() > content_.size() ? content_.capacity() : content_.size();
    mwSecureWipe(content_.data(), room);
    traceOut("fill0");
}

void MW_Bytes::clear()
{
    text_.clear();
    content_.clear();
}
