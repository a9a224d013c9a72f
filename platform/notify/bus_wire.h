#pragma once
// The message form of the D-Bus wire protocol, as far as the notifications need it:
// writing messages (little-endian) and reading them in either byte order, off a byte
// stream that may arrive in pieces of any size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvanor {
namespace notify {
namespace wire {

enum class Type : std::uint8_t { Invalid = 0, MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

constexpr std::uint8_t kNoReplyExpected = 0x1;

// One argument of a body: a string ('s') or an unsigned 32-bit number ('u').
struct Arg {
    char type = 's';
    std::string text;
    std::uint32_t number = 0;

    static Arg str(std::string value) { return Arg{'s', std::move(value), 0}; }
    static Arg u32(std::uint32_t value) { return Arg{'u', std::string(), value}; }
};

struct Message {
    Type type = Type::Invalid;
    std::uint8_t flags = 0;
    std::uint32_t serial = 0;
    std::string path, interface, member, errorName, destination, sender, signature;
    std::uint32_t replySerial = 0;  // 0: none
    // The body's arguments when the signature holds only strings and numbers ("s",
    // "su", ...); empty otherwise (the body was checked all the same).
    std::vector<Arg> args;

    // The strings of the body when its signature is exactly that many strings.
    bool strings(std::size_t count, const std::string** out) const;
};

// The whole message, little-endian, with this serial; empty when a string is not valid
// UTF-8, holds a zero byte or is not of its kind (an object path, a signature), or when
// the message lacks a field its type needs.
std::string encode(const Message& message, std::uint32_t serial);

// True for a whole UTF-8 sequence the bus accepts: no zero byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool validUtf8(const char* data, std::size_t size);

enum class Parse { Ok, Malformed };

// Reads one whole message (exactly `size` bytes, as framed by Framer).
Parse parse(const std::uint8_t* data, std::size_t size, Message& out);

// Cuts a byte stream into messages. A message longer than the limit is read past
// without being kept (counted in dropped()); the stream stays in step.
class Framer {
public:
    explicit Framer(std::size_t limit) : limit_(limit) {}

    void feed(const std::uint8_t* data, std::size_t size);

    enum class Next { Message, NeedMore, Malformed };
    // The next whole message of the stream, when it has come in.
    Next next(Message& out);

    std::size_t dropped() const { return dropped_; }
    bool empty() const { return buffer_.size() == start_ && skip_ == 0; }

private:
    std::size_t limit_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;  // bytes of buffer_ already taken
    std::size_t skip_ = 0;   // bytes still to come of a message too large to keep
    std::size_t dropped_ = 0;
};

// A message's whole length from its first 16 bytes; 0 when they cannot start a message.
std::size_t frameLength(const std::uint8_t* head);

}  // namespace wire
}  // namespace notify
}  // namespace kelvanor
