#pragma once
// Bus messages byte by byte, in either byte order, for the tests of the bus client:
// every length, padding and field is written here by hand, apart from the client's
// own encoder.
#include <cstdint>
#include <string>
#include <vector>

namespace busframes {

// Bytes in one byte order, aligned from the start of what is built.
class Buf {
public:
    explicit Buf(bool big) : big_(big) {}
    Buf& pad(std::size_t n)
    {
        while (bytes.size() % n != 0) bytes.push_back('\0');
        return *this;
    }
    Buf& u8(std::uint8_t v)
    {
        bytes.push_back(static_cast<char>(v));
        return *this;
    }
    Buf& u32(std::uint32_t v)
    {
        pad(4);
        for (int i = 0; i < 4; ++i) {
            const int shift = big_ ? 8 * (3 - i) : 8 * i;
            bytes.push_back(static_cast<char>((v >> shift) & 0xff));
        }
        return *this;
    }
    Buf& str(const std::string& s)
    {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes += s;
        bytes.push_back('\0');
        return *this;
    }
    Buf& sig(const std::string& s)
    {
        u8(static_cast<std::uint8_t>(s.size()));
        bytes += s;
        bytes.push_back('\0');
        return *this;
    }
    bool big() const { return big_; }
    std::string bytes;

private:
    bool big_;
};

// A message: the fixed header, the header fields and the body, each set by the test.
struct Frame {
    explicit Frame(bool big, std::uint8_t type, std::uint32_t serial = 7)
        : fields(big), body(big), type_(type), serial_(serial)
    {
    }

    // A string-like field (s, o or g) of the header.
    Frame& field(std::uint8_t code, char type, const std::string& value)
    {
        fields.pad(8).u8(code).sig(std::string(1, type));
        if (type == 'g') {
            fields.sig(value);
        } else {
            fields.str(value);
        }
        return *this;
    }
    Frame& fieldU32(std::uint8_t code, std::uint32_t value)
    {
        fields.pad(8).u8(code).sig("u").u32(value);
        return *this;
    }
    Frame& flags(std::uint8_t f)
    {
        flags_ = f;
        return *this;
    }

    std::string bytes() const
    {
        Buf head(fields.big());
        head.u8(fields.big() ? 'B' : 'l').u8(type_).u8(flags_).u8(1);
        head.u32(static_cast<std::uint32_t>(body.bytes.size())).u32(serial_);
        head.u32(static_cast<std::uint32_t>(fields.bytes.size()));
        head.bytes += fields.bytes;
        head.pad(8);
        return head.bytes + body.bytes;
    }

    Buf fields;  // starts at offset 16, so its own alignment is the message's
    Buf body;    // starts at an offset that is a multiple of 8

private:
    std::uint8_t type_;
    std::uint8_t flags_ = 0;
    std::uint32_t serial_;
};

enum Code : std::uint8_t {
    kPath = 1,
    kInterface = 2,
    kMember = 3,
    kErrorName = 4,
    kReplySerial = 5,
    kDestination = 6,
    kSender = 7,
    kSignature = 8
};

inline Frame signal(bool big, const std::string& path, const std::string& interface, const std::string& member,
                    const std::vector<std::string>& strings, const std::string& sender = ":1.9")
{
    Frame f(big, 4);
    f.field(kPath, 'o', path).field(kInterface, 's', interface).field(kMember, 's', member);
    if (!strings.empty()) f.field(kSignature, 'g', std::string(strings.size(), 's'));
    f.field(kSender, 's', sender);  // last: the header then ends before a multiple of 8
    for (const std::string& s : strings) f.body.str(s);
    return f;
}

inline Frame notification(bool big, const std::string& name, const std::string& text)
{
    return signal(big, "/org/kelvanor/Notify", "org.kelvanor.Notify", "Notification", {name, text});
}

// A method return (type 2) or an error (type 3, with its name) to a call.
inline Frame answer(bool big, std::uint32_t replyTo, const std::string& errorName = std::string())
{
    Frame f(big, errorName.empty() ? 2 : 3, 900 + replyTo);
    if (!errorName.empty()) f.field(kErrorName, 's', errorName);
    f.fieldU32(kReplySerial, replyTo).field(kSender, 's', "org.freedesktop.DBus");
    return f;
}

}  // namespace busframes
