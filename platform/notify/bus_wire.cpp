/*
 * Converts between D-Bus messages and their bytes, and cuts a received stream into messages.
 * encode() derives the signature from the arguments and lays the message out with Writer, filling
 * in the lengths once they are known. In the other direction Framer::feed() buffers bytes, and
 * Framer::next() asks frameLength() for the total size, then has parse() read exactly that many
 * through Reader. Both directions measure alignment from the message's first byte, so a Reader or
 * Writer has to start there. completeType() is the one judge of type signatures, for validation
 * and for skipping values.
 */
#include "notify/bus_wire.h"

#include <cstring>

namespace kelvanor {
namespace notify {
namespace wire {
namespace {

constexpr std::size_t kMaxArrayBytes = std::size_t(1) << 26;
// The largest message handled in either direction, 128 MiB. Framer applies its own limit_ on top
// and drops longer messages without treating them as malformed.
constexpr std::uint64_t kMaxMessageBytes = std::uint64_t(1) << 27;
constexpr int kMaxDepth = 32;  // of arrays and of structures, each

// These codes go out on the wire as they are, so the numbers cannot be reassigned.
enum Field : std::uint8_t {
    kPath = 1,
    kInterface = 2,
    kMember = 3,
    kErrorName = 4,
    kReplySerial = 5,
    kDestination = 6,
    kSender = 7,
    kSignature = 8,
};

// A variant needs no alignment of its own because it starts with a signature, whose length is a
// single byte. Strings and arrays start with a four-byte length.
std::size_t alignOf(char type)
{
    switch (type) {
        case 'y':
        case 'g':
        case 'v': return 1;
        case 'n':
        case 'q': return 2;
        case 'x':
        case 't':
        case 'd':
        case '(':
        case '{': return 8;
        default: return 4;  // b i u h s o a
    }
}

bool basicType(char c)
{
    // strchr also finds the terminating zero, so '\0' has to be ruled out separately.
    return std::strchr("ybnqiuxtdhsog", c) != nullptr && c != '\0';
}

// End of the complete type that starts at `pos`, or npos.
std::size_t completeType(const std::string& sig, std::size_t pos, int arrays, int structs)
{
    if (pos >= sig.size()) return std::string::npos;
    const char c = sig[pos];
    if (basicType(c) || c == 'v') return pos + 1;
    if (c == 'a') {
        if (arrays >= kMaxDepth) return std::string::npos;
        // A dictionary entry is accepted only directly inside an array, with a basic key and one
        // value. For "a{sv}" the key is at 2, the value runs from 3 to 4, sig[4] is the closing
        // brace, and the result is 5.
        if (pos + 1 < sig.size() && sig[pos + 1] == '{') {
            if (structs >= kMaxDepth || pos + 2 >= sig.size() || !basicType(sig[pos + 2])) return std::string::npos;
            const std::size_t value = completeType(sig, pos + 3, arrays + 1, structs + 1);
            if (value == std::string::npos || value >= sig.size() || sig[value] != '}') return std::string::npos;
            return value + 1;
        }
        return completeType(sig, pos + 1, arrays + 1, structs);
    }
    if (c == '(') {
        if (structs >= kMaxDepth) return std::string::npos;
        std::size_t at = pos + 1;
        if (at < sig.size() && sig[at] == ')') return std::string::npos;  // no empty structure
        // For "(su)" at goes 1, 2, 3, finds the bracket there and 4 is returned. An unclosed
        // structure runs to the end of sig and gives npos.
        while (at < sig.size() && sig[at] != ')') {
            at = completeType(sig, at, arrays, structs + 1);
            if (at == std::string::npos) return at;
        }
        return at < sig.size() ? at + 1 : std::string::npos;
    }
    return std::string::npos;
}

// Accepts a run of complete types, and the empty signature. The limit of 255 is what the one-byte
// length can express.
bool validSignature(const std::string& sig)
{
    if (sig.size() > 255) return false;
    for (std::size_t at = 0; at < sig.size();) {
        at = completeType(sig, at, 0, 0);
        if (at == std::string::npos) return false;
    }
    return true;
}

// Exactly one complete type: "ss" fails because the first type ends at 1, not at the size of 2.
bool validSingleType(const std::string& sig)
{
    return !sig.empty() && sig.size() <= 255 && completeType(sig, 0, 0, 0) == sig.size();
}

bool validPath(const std::string& path)
{
    if (path.empty() || path[0] != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    char last = '/';
    for (std::size_t i = 1; i < path.size(); ++i) {
        const char c = path[i];
        const bool element = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        // A slash is allowed only after an element character, which refuses "/a//b"; a trailing
        // slash was turned away above.
        if (!element && !(c == '/' && last != '/')) return false;
        last = c;
    }
    return true;
}

// Reads values of a message in its own byte order, every offset checked.
class Reader {
public:
    // Borrows the bytes, which have to outlive the reader. Its methods keep pos_ at or below
    // size_, so size_ - pos_ does not wrap around.
    Reader(const std::uint8_t* data, std::size_t size, bool big) : data_(data), size_(size), big_(big) {}

    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }

    // Padding up to the boundary; it is zero bytes.
    bool align(std::size_t boundary)
    {
        // Rounds up to a multiple of the boundary: from 13 with boundary 8, 20 / 8 * 8 gives 16.
        const std::size_t to = (pos_ + boundary - 1) / boundary * boundary;
        if (to > size_) return false;
        for (; pos_ < to; ++pos_) {
            if (data_[pos_] != 0) return false;
        }
        return true;
    }

    bool number(std::size_t bytes, std::uint64_t& out)
    {
        if (!align(bytes) || size_ - pos_ < bytes) return false;
        out = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            // Takes the most significant byte first in either order, so the same shift works for
            // both. Little-endian 01 02 00 00 is read from its end and gives 0x0201, or 513.
            const std::uint8_t b = data_[pos_ + (big_ ? i : bytes - 1 - i)];
            out = (out << 8) | b;
        }
        pos_ += bytes;
        return true;
    }

    bool u32(std::uint32_t& out)
    {
        std::uint64_t v = 0;
        if (!number(4, v)) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }

    // A string, object path or signature: its length, the bytes, a zero byte.
    bool text(char type, std::string& out)
    {
        std::uint64_t length = 0;
        if (!number(type == 'g' ? 1 : 4, length)) return false;
        // A length equal to the bytes left is refused too, as the closing zero needs one more.
        // This test also has to come first, because it keeps the index after it within the data.
        if (length >= size_ - pos_ || data_[pos_ + length] != 0) return false;
        const char* begin = reinterpret_cast<const char*>(data_ + pos_);
        if (!validUtf8(begin, static_cast<std::size_t>(length))) return false;
        out.assign(begin, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length) + 1;
        if (type == 'o') return validPath(out);
        if (type == 'g') return validSignature(out);
        return true;
    }

    // One value of the complete type at sig[at]; `at` moves past the type.
    bool skip(const std::string& sig, std::size_t& at, int depth)
    {
        // Every variant brings its own signature, whose nesting is counted from zero again. This
        // depth runs across them and so bounds the recursion.
        if (depth > 2 * kMaxDepth || at >= sig.size()) return false;
        const char c = sig[at];
        std::uint64_t value = 0;
        std::string text;
        switch (c) {
            case 'y': ++at; return number(1, value);
            case 'n':
            case 'q': ++at; return number(2, value);
            case 'b': ++at; return number(4, value) && value <= 1;
            case 'i':
            case 'u':
            case 'h': ++at; return number(4, value);
            case 'x':
            case 't':
            case 'd': ++at; return number(8, value);
            case 's':
            case 'o':
            case 'g': ++at; return this->text(c, text);
            case 'v': {
                ++at;
                std::size_t inner = 0;
                return this->text('g', text) && validSingleType(text) && skip(text, inner, depth + 1);
            }
            case 'a': {
                const std::size_t element = at + 1;
                // Found even if the array turns out empty, because at has to move past the element
                // type without reading an element.
                const std::size_t end = completeType(sig, at, 0, 0);
                if (end == std::string::npos || !number(4, value) || value > kMaxArrayBytes) return false;
                // Padding before the first element is not part of the array's length, and is there
                // even for an empty array. With the length at 0 to 3 and structures as elements,
                // elements start at 8 and stop is 8 + value.
                if (!align(alignOf(sig[element]))) return false;
                if (value > size_ - pos_) return false;
                const std::size_t stop = pos_ + static_cast<std::size_t>(value);
                while (pos_ < stop) {
                    // Each element starts again from the same type. The loop ends because a value
                    // takes at least one byte, empty structures being refused by completeType().
                    std::size_t inner = element;
                    if (!skip(sig, inner, depth + 1)) return false;
                }
                at = end;
                // The last element may have run beyond the stated length, so the end must match
                // exactly.
                return pos_ == stop;
            }
            case '(':
            case '{': {
                const char close = c == '(' ? ')' : '}';
                if (!align(8)) return false;
                ++at;
                while (at < sig.size() && sig[at] != close) {
                    if (!skip(sig, at, depth + 1)) return false;
                }
                if (at >= sig.size()) return false;
                ++at;
                return true;
            }
            default: return false;
        }
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool big_;
};

// Writes values little-endian, aligned from the message's start.
class Writer {
public:
    void align(std::size_t boundary)
    {
        while (out_.size() % boundary != 0) out_.push_back('\0');
    }
    void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
    void u32(std::uint32_t v)
    {
        align(4);
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    // Overwrites a number already written as a placeholder; at + 4 must not exceed the size.
    void putU32At(std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) out_[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    void text(char type, const std::string& s)
    {
        if (type == 'g') {
            byte(static_cast<std::uint8_t>(s.size()));
        } else {
            u32(static_cast<std::uint32_t>(s.size()));
        }
        out_.append(s);
        out_.push_back('\0');
    }
    // A header field: a structure of its code and a variant.
    void field(std::uint8_t code, char type, const std::string& s)
    {
        align(8);
        byte(code);
        // The variant's signature is the single type character; its value follows with its own
        // alignment.
        text('g', std::string(1, type));
        text(type, s);
    }
    void field(std::uint8_t code, std::uint32_t v)
    {
        align(8);
        byte(code);
        text('g', "u");
        u32(v);
    }
    std::size_t size() const { return out_.size(); }
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

bool goodText(const std::string& s)
{
    return validUtf8(s.data(), s.size());
}

}  // namespace

bool validUtf8(const char* data, std::size_t size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        // Eight bytes at a time while they are ASCII and none is zero (a reply's Base64).
        constexpr std::uint64_t kLow = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        // The word test stops on a byte with its top bit set, or on a zero byte, as 0x00 minus 1
        // sets a top bit that the original lacks. memcpy is used because p + i may not be aligned
        // for a 64-bit read.
        std::uint64_t word;
        while (i + 8 <= size && (std::memcpy(&word, p + i, 8), ((word | ((word - kLow) & ~word)) & kHigh) == 0)) i += 8;
        if (i >= size) break;
        const unsigned char c = p[i];
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        // 0xc0 and 0xc1 could only start overlong forms, and bytes from 0xf5 up would exceed
        // 0x10ffff, so none of them is accepted as a first byte.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the data is refused before its missing bytes are read.
        if (size - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            // Each following byte adds six bits: e2 82 ac goes from 0x02 to 0x82 to 0x20ac.
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // Refuses code points written longer than needed, such as e0 80 80, which comes to 0, and
        // the surrogate range.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

// Fills out only if the body is exactly count strings. The pointers lead into args, so they last
// only as long as the message is neither changed nor destroyed.
bool Message::strings(std::size_t count, const std::string** out) const
{
    if (signature != std::string(count, 's') || args.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) out[i] = &args[i].text;
    return true;
}

// Returns an empty string for a message that cannot be sent. The message's own signature and
// serial are not used: the signature comes from args, and the serial is the parameter.
std::string encode(const Message& message, std::uint32_t serial)
{
    std::string signature;
    for (const Arg& arg : message.args) {
        if (arg.type != 's' && arg.type != 'u') return std::string();
        if (arg.type == 's' && !goodText(arg.text)) return std::string();
        signature.push_back(arg.type);
    }
    const bool call = message.type == Type::MethodCall, signal = message.type == Type::Signal;
    const bool answer = message.type == Type::MethodReturn || message.type == Type::Error;
    if (serial == 0 || !(call || signal || answer)) return std::string();
    if ((call || signal) && (!validPath(message.path) || message.member.empty())) return std::string();
    if (signal && message.interface.empty()) return std::string();
    if (answer && message.replySerial == 0) return std::string();
    if (message.type == Type::Error && message.errorName.empty()) return std::string();
    // Names are tested only as text here; whether they are well-formed bus names is not examined.
    for (const std::string* s : {&message.interface, &message.member, &message.errorName, &message.destination}) {
        if (!goodText(*s)) return std::string();
    }

    Writer w;
    w.byte('l');
    w.byte(static_cast<std::uint8_t>(message.type));
    w.byte(message.flags);
    w.byte(1);
    w.u32(0);  // body length, set below
    w.u32(serial);
    w.u32(0);  // header fields' length, set below
    // This is offset 16: four single bytes and three four-byte numbers. Being a multiple of 8, it
    // needs no padding before the first field.
    const std::size_t fieldsStart = w.size();
    if (!message.path.empty()) w.field(kPath, 'o', message.path);
    if (!message.interface.empty()) w.field(kInterface, 's', message.interface);
    if (!message.member.empty()) w.field(kMember, 's', message.member);
    if (!message.errorName.empty()) w.field(kErrorName, 's', message.errorName);
    if (message.replySerial != 0) w.field(kReplySerial, message.replySerial);
    if (!message.destination.empty()) w.field(kDestination, 's', message.destination);
    if (!signature.empty()) w.field(kSignature, 'g', signature);
    // Set before the padding is added, because the fields' length leaves it out; frameLength()
    // adds it back.
    w.putU32At(12, static_cast<std::uint32_t>(w.size() - fieldsStart));
    w.align(8);
    // The body starts on a multiple of 8, so alignment counted from the body or from the message
    // comes out the same.
    const std::size_t bodyStart = w.size();
    for (const Arg& arg : message.args) {
        if (arg.type == 's') {
            w.text('s', arg.text);
        } else {
            w.u32(arg.number);
        }
    }
    const std::size_t body = w.size() - bodyStart;
    if (body > kMaxMessageBytes || w.size() > kMaxMessageBytes) return std::string();
    w.putU32At(4, static_cast<std::uint32_t>(body));
    // bytes() returns a reference, so without the move the whole message would be copied.
    return std::move(w.bytes());
}

// head must have 16 readable bytes. 0 stands for both a malformed start and a message over the
// limits, as a valid length is at least 16.
std::size_t frameLength(const std::uint8_t* head)
{
    if ((head[0] != 'l' && head[0] != 'B') || head[3] != 1) return 0;
    const bool big = head[0] == 'B';
    auto get = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | head[at + (big ? i : 3 - i)];
        return v;
    };
    // Held in 64 bits so that two large 32-bit lengths cannot wrap to a small total. With 45 bytes
    // of fields, (16 + 45 + 7) / 8 * 8 gives 64, where the body starts.
    const std::uint64_t body = get(4), fields = get(12);
    if (fields > kMaxArrayBytes) return 0;
    const std::uint64_t total = (16 + fields + 7) / 8 * 8 + body;
    return total > kMaxMessageBytes ? 0 : static_cast<std::size_t>(total);
}

Parse parse(const std::uint8_t* data, std::size_t size, Message& out)
{
    out = Message();
    // data must be one exact message, with nothing before or after it. This also puts fieldsEnd
    // within the data.
    if (size < 16 || frameLength(data) != size) return Parse::Malformed;
    const bool big = data[0] == 'B';
    Reader r(data, size, big);
    std::uint64_t skipHead = 0;
    std::uint32_t bodyLength = 0, fieldsLength = 0;
    // The first number only steps over the four leading bytes, which are looked at individually.
    if (!r.number(4, skipHead) || !r.u32(bodyLength) || !r.u32(out.serial) || !r.u32(fieldsLength))
        return Parse::Malformed;
    if (out.serial == 0 || data[1] == 0) return Parse::Malformed;
    out.flags = data[2];

    const std::size_t fieldsEnd = 16 + fieldsLength;
    while (r.pos() < fieldsEnd) {
        std::uint64_t code = 0;
        std::string type;
        if (!r.align(8) || !r.number(1, code) || !r.text('g', type) || !validSingleType(type)) return Parse::Malformed;
        std::string* target = nullptr;
        char want = 's';
        switch (code) {
            case kPath:
                target = &out.path;
                want = 'o';
                break;
            case kInterface: target = &out.interface; break;
            case kMember: target = &out.member; break;
            case kErrorName: target = &out.errorName; break;
            case kDestination: target = &out.destination; break;
            case kSender: target = &out.sender; break;
            case kSignature:
                target = &out.signature;
                want = 'g';
                break;
            case kReplySerial: want = 'u'; break;
            default:  // a field we do not use, skipped by its own type
                want = '\0';
                break;
        }
        if (want == '\0') {
            std::size_t at = 0;
            if (!r.skip(type, at, 1)) return Parse::Malformed;
        } else if (type.size() != 1 || type[0] != want) {
            return Parse::Malformed;
        } else if (target != nullptr) {
            if (!r.text(want, *target)) return Parse::Malformed;
        } else if (!r.u32(out.replySerial)) {
            return Parse::Malformed;
        }
        // Reader knows only the end of the message, so a value could run past the fields into the
        // body.
        if (r.pos() > fieldsEnd) return Parse::Malformed;
    }
    if (r.pos() != fieldsEnd || !r.align(8)) return Parse::Malformed;
    if (size - r.pos() != bodyLength) return Parse::Malformed;

    // Message types not known here are read over and left alone.
    const std::uint8_t type = data[1];
    if (type <= static_cast<std::uint8_t>(Type::Signal)) {
        out.type = static_cast<Type>(type);
        const bool callOrSignal = out.type == Type::MethodCall || out.type == Type::Signal;
        if (callOrSignal && (out.path.empty() || out.member.empty())) return Parse::Malformed;
        if (out.type == Type::Signal && out.interface.empty()) return Parse::Malformed;
        if (!callOrSignal && out.replySerial == 0) return Parse::Malformed;
        if (out.type == Type::Error && out.errorName.empty()) return Parse::Malformed;
    }

    const std::string& sig = out.signature;
    // Without a signature there is nothing to describe a body, so one that has bytes is malformed.
    if (sig.empty()) return bodyLength == 0 ? Parse::Ok : Parse::Malformed;
    // args is filled only if the whole signature consists of s and u. Other bodies are still
    // walked and validated, but leave args empty while signature tells what was there.
    const bool plain = sig.find_first_not_of("su") == std::string::npos;
    for (std::size_t at = 0; at < sig.size();) {
        const char c = sig[at];
        const std::size_t before = r.pos();
        if (!r.skip(sig, at, 0)) return Parse::Malformed;
        if (!plain) continue;
        const std::size_t after = r.pos();
        // skip() has moved past the value, so the reader goes back to read it again, this time
        // keeping it.
        r.seek(before);
        Arg arg;
        arg.type = c;
        if (!(c == 's' ? r.text('s', arg.text) : r.u32(arg.number))) return Parse::Malformed;
        r.seek(after);
        out.args.push_back(std::move(arg));
    }
    return r.pos() == size ? Parse::Ok : Parse::Malformed;
}

void Framer::feed(const std::uint8_t* data, std::size_t size)
{
    // The rest of an oversized message is thrown away here without being buffered. next() emptied
    // the buffer when it set skip_, so what follows begins a new message.
    if (skip_ > 0) {
        const std::size_t n = size < skip_ ? size : skip_;
        skip_ -= n;
        data += n;
        size -= n;
    }
    if (size == 0) return;
    // Consumed bytes are only marked by start_. Dropping them is cheap when nothing is left;
    // otherwise it moves the remainder, so it waits until more than 65536 have gathered.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 65536) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

Framer::Next Framer::next(Message& out)
{
    for (;;) {
        const std::size_t have = buffer_.size() - start_;
        if (skip_ > 0 || have < 16) return Next::NeedMore;
        const std::size_t total = frameLength(buffer_.data() + start_);
        // start_ stays where it is, so further calls report Malformed again: without a length
        // there is no way to find the next message.
        if (total == 0) return Next::Malformed;
        if (total > limit_) {
            ++dropped_;
            // An oversized message that is already here in full is stepped over, and the one after
            // it is tried at once.
            if (have >= total) {
                start_ += total;
                continue;
            }
            // With a limit of 262144, a message of 300000 bytes and 65536 of them here, 234464 are
            // left for feed() to discard. Clearing the buffer loses nothing else, since it ends
            // inside this message.
            skip_ = total - have;
            buffer_.clear();
            start_ = 0;
            return Next::NeedMore;
        }
        if (have < total) return Next::NeedMore;
        const Parse result = parse(buffer_.data() + start_, total, out);
        // Moves on whatever parse() returned; after Malformed, out may be filled in part.
        start_ += total;
        return result == Parse::Ok ? Next::Message : Next::Malformed;
    }
}

}  // namespace wire
}  // namespace notify
}  // namespace kelvanor
