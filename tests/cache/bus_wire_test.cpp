// The bus client's reading of messages (both byte orders, every kind the
// notifications use, broken forms), its stream framing and its bus addresses.
#include "notify/bus_socket.h"
#include "notify/bus_wire.h"

#include <gtest/gtest.h>

#include "bus_frames.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace wire = kelvanor::notify::wire;
namespace bus = kelvanor::notify::bus;
using busframes::Frame;

namespace {

// The pointer is borrowed from s, so it holds only while the string lives and keeps its size.
const std::uint8_t* bytesOf(const std::string& s)
{
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

wire::Parse parseAll(const std::string& s, wire::Message& m)
{
    return wire::parse(bytesOf(s), s.size(), m);
}

// Every argument is closed by "|", so an empty one still shows: "org.kelvanor.X||:1.5|" stands for
// three strings with an empty one in the middle. Arguments that are not strings appear as decimal
// numbers.
std::string argsOf(const wire::Message& m)
{
    std::string out;
    for (const wire::Arg& a : m.args) out += (a.type == 's' ? a.text : std::to_string(a.number)) + "|";
    return out;
}

// A well-formed message and what the parser must take from it. make gets the byte order, so one
// entry covers the big-endian and the little-endian form against the same expectations.
struct Good {
    const char* what;
    std::function<Frame(bool)> make;
    wire::Type type;
    std::string member, args;  // args: each argument followed by "|"
    std::uint32_t replySerial;
};

std::vector<Good> goodMessages()
{
    using namespace busframes;
    return {
        {"notification (ss)", [](bool big) { return notification(big, "kn_a", "t\xc3\xa9xt"); }, wire::Type::Signal,
         "Notification", "kn_a|t\xc3\xa9xt|", 0},
        {"NameOwnerChanged (sss)",
         [](bool big) {
             return signal(big, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                           {"org.kelvanor.X", "", ":1.5"}, "org.freedesktop.DBus");
         },
         wire::Type::Signal, "NameOwnerChanged", "org.kelvanor.X||:1.5|", 0},
        {"return (s)",
         [](bool big) {
             // The 3 is the serial being answered and has to match replySerial at the end of this
             // entry; the other replies in the table pair up the same way.
             Frame f = answer(big, 3);
             f.field(kSignature, 'g', "s");
             f.body.str(":1.42");
             return f;
         },
         wire::Type::MethodReturn, "", ":1.42|", 3},
        {"return (u)",
         [](bool big) {
             Frame f = answer(big, 4);
             f.field(kSignature, 'g', "u");
             f.body.u32(4);
             return f;
         },
         wire::Type::MethodReturn, "", "4|", 4},
        {"request (su)",
         [](bool big) {
             Frame f(big, 1);
             f.field(kPath, 'o', "/").field(kMember, 's', "RequestName").field(kSignature, 'g', "su");
             // The four bytes of the number all differ and its top bit is set. Reading it in the
             // wrong byte order or as a signed value would therefore not give the expected
             // 2712847316.
             f.body.str("org.x").u32(0xa1b2c3d4);
             return f;
         },
         wire::Type::MethodCall, "RequestName", "org.x|2712847316|", 0},
        {"error with a text (s)",
         [](bool big) {
             Frame f = answer(big, 5, "org.freedesktop.DBus.Error.NameHasNoOwner");
             f.field(kSignature, 'g', "s");
             f.body.str("nobody");
             return f;
         },
         wire::Type::Error, "", "nobody|", 5},
        {"error without a body", [](bool big) { return answer(big, 6, "org.x.Error.Y"); }, wire::Type::Error, "", "",
         6},
        {"empty call (Ping)",
         [](bool big) {
             Frame f(big, 1);
             f.field(kPath, 'o', "/a/b_c")
                 .field(kInterface, 's', "org.freedesktop.DBus.Peer")
                 .field(kMember, 's', "Ping");
             return f;
         },
         wire::Type::MethodCall, "Ping", "", 0},
        {"unknown fields skipped by their type",
         [](bool big) {
             Frame f = answer(big, 8);
             // a{sv} holding one entry, then a structure of a byte and a 64-bit number
             f.fields.pad(8).u8(200).sig("a{sv}");
             // Stands in for the array's length, which is known only after the entry is written;
             // the loop below overwrites it.
             f.fields.u32(0);
             const std::size_t lengthAt = f.fields.bytes.size() - 4;
             // A dictionary entry starts on a multiple of 8, and the padding in front of the first
             // one does not count towards the array's length. That is why start is taken after it.
             f.fields.pad(8);
             const std::size_t start = f.fields.bytes.size();
             f.fields.str("k").sig("u").u32(7);
             const std::uint32_t length = static_cast<std::uint32_t>(f.fields.bytes.size() - start);
             // Writes the length in the message's own byte order. The entry takes 16 bytes: 6 for
             // the key "k" with its length and zero byte, 3 for the signature "u", 3 of padding
             // and 4 for the number. Big-endian puts the 16 in the last of the four places,
             // little-endian in the first.
             for (int i = 0; i < 4; ++i)
                 f.fields.bytes[lengthAt + static_cast<std::size_t>(i)] =
                     static_cast<char>((length >> (big ? 8 * (3 - i) : 8 * i)) & 0xff);
             // The structure starts on a multiple of 8, and so does the 64-bit number inside it,
             // hence the padding on both sides of the single byte.
             f.fields.pad(8).u8(201).sig("(yt)").pad(8).u8(1).pad(8);
             // The same eight bytes serve both byte orders, since the parser has to step over this
             // number and its value is not checked.
             for (int i = 0; i < 8; ++i) f.fields.u8(static_cast<std::uint8_t>(i));
             f.field(kSignature, 'g', "s");
             f.body.str("after");
             return f;
         },
         wire::Type::MethodReturn, "", "after|", 8},
        {"a body of other types, checked but not taken",
         [](bool big) {
             // Built without arguments, the signal carries no signature yet, so the one added next
             // is the only one.
             Frame f = signal(big, "/", "org.x", "Y", {});
             f.field(kSignature, 'g', "bas");
             f.body.u32(1).u32(0);  // true, an empty array of strings
             return f;
         },
         wire::Type::Signal, "Y", "", 0},
    };
}

// Each message is parsed whole, then at every shorter length, then through the framer one byte at
// a time. The last two differ in what a short input means: parse refuses it, while the framer
// waits for more.
TEST(BusWire, ReadsEachKindInBothByteOrdersAndOnlyWhole)
{
    for (const Good& good : goodMessages()) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(good.what) + (big ? " big-endian" : " little-endian"));
            const std::string bytes = good.make(big).bytes();
            wire::Message m;
            ASSERT_EQ(parseAll(bytes, m), wire::Parse::Ok);
            EXPECT_EQ(m.type, good.type);
            EXPECT_EQ(m.member, good.member);
            EXPECT_EQ(argsOf(m), good.args);
            EXPECT_EQ(m.replySerial, good.replySerial);
            // Cut short anywhere, it is no message; the stream gives it once all came.
            for (std::size_t n = 0; n < bytes.size(); ++n) {
                // n starts at 0, so empty input must be refused as well.
                EXPECT_EQ(wire::parse(bytesOf(bytes), n, m), wire::Parse::Malformed) << n;
            }
            // The limit lies well above every message in the table, so none of them is dropped for
            // its size.
            wire::Framer framer(4096);
            for (std::size_t n = 0; n < bytes.size(); ++n) {
                // Asking before each byte checks every incomplete length from 0 to one byte short
                // of the end, and shows that asking too early loses nothing already fed.
                ASSERT_EQ(framer.next(m), wire::Framer::Next::NeedMore) << n;
                framer.feed(bytesOf(bytes) + n, 1);
            }
            ASSERT_EQ(framer.next(m), wire::Framer::Next::Message);
            EXPECT_EQ(argsOf(m), good.args);
            // Nothing may be left over, or the next message in the stream would start at the wrong
            // byte.
            EXPECT_TRUE(framer.empty());
        }
    }
}

// A valid notification changed at one place.
struct Broken {
    const char* what;
    // Gets the byte order because the place of a length's bytes depends on it. The length of
    // "kn_name" fills the four bytes before the text, and its byte worth 256 is 2 before the text
    // in big-endian and 3 before it in little-endian. Setting that to 0x7f turns 7 into 0x7f07, or
    // 32519, far more than the message holds.
    std::function<void(std::string&, bool big)> change;
};

// Each case starts from a fresh notification that parses, so the refusal can come only from the
// one change made to it.
TEST(BusWire, BrokenMessagesAreRefused)
{
    using namespace busframes;
    // The changes search for this text literally, so it must stay the same as the "kn_name" they
    // spell out.
    const std::string name = "kn_name";
    // Gives the first place the text occurs. A changed message must still contain the searched
    // text, as the result is used as an index without a check.
    auto at = [](std::string& s, const std::string& what) { return s.find(what); };
    // Offsets count back from a text that can be found. A string header field has 8 bytes before
    // its text (code, three bytes of signature, four of length), so 9 before the interface name is
    // the last padding byte after the previous field.
    const std::vector<Broken> cases = {
        {"byte order mark", [](std::string& s, bool) { s[0] = 'x'; }},
        {"protocol version", [](std::string& s, bool) { s[3] = 2; }},
        {"type 0", [](std::string& s, bool) { s[1] = 0; }},
        {"serial 0", [](std::string& s, bool) { s[8] = s[9] = s[10] = s[11] = 0; }},
        {"a string without its zero byte", [&](std::string& s, bool) { s[at(s, "kn_name") + name.size()] = 'x'; }},
        {"a string longer than the message",
         [&](std::string& s, bool big) { s[at(s, "kn_name") - (big ? 2 : 3)] = 0x7f; }},
        {"not UTF-8", [&](std::string& s, bool) { s[at(s, "kn_name")] = '\xff'; }},
        {"a zero byte in a string", [&](std::string& s, bool) { s[at(s, "kn_name") + 1] = '\0'; }},
        {"object path", [&](std::string& s, bool) { s[at(s, "/org/kelvanor") + 4] = '-'; }},
        {"signature of the body", [&](std::string& s, bool) { s[at(s, "ss")] = '('; }},
        {"nonzero padding before the body",
         [&](std::string& s, bool) { s[at(s, "kn_name") - 5] = 1; }},  // last padding byte before the body
        {"padding between header fields", [&](std::string& s, bool) { s[at(s, "org.kelvanor.Notify") - 9] = 1; }},
    };
    for (const Broken& broken : cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(broken.what) + (big ? " big-endian" : " little-endian"));
            std::string bytes = notification(big, name, "text").bytes();
            wire::Message m;
            ASSERT_EQ(parseAll(bytes, m), wire::Parse::Ok);
            broken.change(bytes, big);
            EXPECT_EQ(parseAll(bytes, m), wire::Parse::Malformed);
        }
    }
}

// Here the single parts are mostly well formed but contradict each other: signature against body,
// a field's type against its code, or the message type against the fields it requires.
TEST(BusWire, FieldsAndBodiesThatDisagreeAreRefused)
{
    using namespace busframes;
    const std::vector<std::pair<const char*, std::function<Frame(bool)>>> cases = {
        {"one string where the signature says two",
         [](bool big) {
             Frame f = signal(big, "/", "org.x", "Y", {});
             f.field(kSignature, 'g', "ss");
             f.body.str("only");
             return f;
         }},
        {"bytes after the last argument",
         [](bool big) {
             // The string "a" takes 6 bytes, and the number is padded to offset 8 and ends at 12,
             // while the signature covers just the string. The extra bytes are zeros, so it is
             // their presence and not their content that must be refused.
             Frame f = signal(big, "/", "org.x", "Y", {"a"});
             f.body.u32(0);
             return f;
         }},
        {"a body without a signature",
         [](bool big) {
             Frame f = signal(big, "/", "org.x", "Y", {});
             f.body.str("x");
             return f;
         }},
        {"a signature that does not close",
         [](bool big) { return Frame(signal(big, "/", "org.x", "Y", {}).field(kSignature, 'g', "a(s")); }},
        {"a boolean that is 2",
         [](bool big) {
             // A boolean travels as a 32-bit number in which only 0 and 1 are valid.
             Frame f = signal(big, "/", "org.x", "Y", {});
             f.field(kSignature, 'g', "b");
             f.body.u32(2);
             return f;
         }},
        {"the path as a string", [](bool big) { return Frame(answer(big, 1).field(kPath, 's', "/")); }},
        {"the reply serial as a string", [](bool big) { return Frame(answer(big, 1).field(kReplySerial, 's', "1")); }},
        {"a signal without an interface",
         [](bool big) {
             // A signal needs path, interface and member; this one has the other two, so the
             // missing interface alone is at fault.
             Frame f(big, 4);
             f.field(kPath, 'o', "/").field(kMember, 's', "Y");
             return f;
         }},
        {"an error without its name", [](bool big) { return Frame(Frame(big, 3).fieldU32(kReplySerial, 2)); }},
        {"a return without the serial it answers", [](bool big) { return Frame(big, 2); }},
        {"an unknown field whose variant holds two types",
         [](bool big) {
             Frame f = answer(big, 1);
             // A variant holds exactly one complete type. Even in a field the parser does not know
             // it has to check this, because it finds the field's end through that signature.
             f.fields.pad(8).u8(200).sig("uu").u32(1).u32(2);
             return f;
         }},
    };
    for (const auto& c : cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.first) + (big ? " big-endian" : " little-endian"));
            wire::Message m;
            EXPECT_EQ(parseAll(c.second(big).bytes(), m), wire::Parse::Malformed);
        }
    }
    // A message type the client does not know is read over, not refused.
    Frame other(false, 9);
    wire::Message m;
    EXPECT_EQ(parseAll(other.bytes(), m), wire::Parse::Ok);
    // Parsing succeeds so that the stream goes on, and Invalid tells the caller that there is
    // nothing here to act on.
    EXPECT_EQ(m.type, wire::Type::Invalid);
}

TEST(BusWire, AMessageAboveTheLimitIsReadPastAndTheStreamStaysInStep)
{
    const std::size_t limit = 4096;
    const std::string big = busframes::notification(true, "kn_big", std::string(3 * limit, 'b')).bytes();
    const std::string small = busframes::notification(false, "kn_small", "after").bytes();
    // The text alone fills the limit, so the header and the name push the message just above it.
    const std::string justOver = busframes::notification(false, "kn_big", std::string(limit, 'c')).bytes();
    // The pieces range from single bytes, through sizes that cut across every boundary, to 2^20
    // bytes, which is more than the whole stream and delivers it in one go.
    for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(1000), std::size_t(1) << 20}) {
        SCOPED_TRACE("pieces of " + std::to_string(chunk));
        const std::string stream = big + small + justOver + small;
        wire::Framer framer(limit);
        std::vector<std::string> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            framer.feed(bytesOf(stream) + at, std::min(chunk, stream.size() - at));
            wire::Message m;
            wire::Framer::Next next;
            while ((next = framer.next(m)) == wire::Framer::Next::Message) got.push_back(argsOf(m));
            // Once drained, the framer must be waiting for more; Malformed here would mean it lost
            // its place inside a skipped message.
            ASSERT_EQ(next, wire::Framer::Next::NeedMore);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"kn_small|after|", "kn_small|after|"}));
        EXPECT_EQ(framer.dropped(), 2u);
        EXPECT_TRUE(framer.empty());
    }
    // A length beyond any message the bus allows breaks the stream.
    std::string huge = small;
    // In a little-endian header the body's length is in bytes 4 to 7. Unlike a message merely
    // above the framer's limit, which is skipped, this one must be refused from its header,
    // without waiting for the body.
    huge[4] = huge[5] = huge[6] = '\0';
    huge[7] = '\x10';  // 2^28 bytes of body
    wire::Framer framer(limit);
    framer.feed(bytesOf(huge), huge.size());
    wire::Message m;
    EXPECT_EQ(framer.next(m), wire::Framer::Next::Malformed);
}

TEST(BusWire, WritesWhatARealReaderReadsAndRefusesWhatTheBusWouldNot)
{
    wire::Message m;
    m.type = wire::Type::Signal;
    m.path = "/org/kelvanor/Notify";
    m.interface = "org.kelvanor.Notify";
    m.member = "Notification";
    m.args = {wire::Arg::str("kn_a"), wire::Arg::str("x")};
    // Byte for byte what the hand-written form says.
    busframes::Frame f(false, 4, 3);
    // The comparison is byte for byte, so the order of the fields here has to be the order in
    // which encode writes them.
    f.field(busframes::kPath, 'o', m.path)
        .field(busframes::kInterface, 's', m.interface)
        .field(busframes::kMember, 's', m.member)
        .field(busframes::kSignature, 'g', "ss");
    f.body.str("kn_a").str("x");
    EXPECT_EQ(wire::encode(m, 3), f.bytes());
    // In turn: a zero byte inside the text, a byte UTF-8 never uses, a surrogate (U+D800), an
    // overlong form of "/", a value above U+10FFFF and a character cut short.
    for (const std::string& bad : {std::string("a\0b", 3), std::string("\xff"), std::string("\xed\xa0\x80"),
                                   std::string("\xc0\xaf"), std::string("\xf4\x90\x80\x80"), std::string("\xe2\x82")}) {
        SCOPED_TRACE(bad);
        m.args[1].text = bad;
        EXPECT_EQ(wire::encode(m, 3), "");
    }
    // Valid characters of four and three bytes must pass, which shows that the refusals above are
    // not of everything beyond ASCII. It also makes the message good again, so the path is the
    // only fault in the last check.
    m.args[1].text = "\xf0\x9f\x94\x91 \xe2\x82\xac";
    EXPECT_NE(wire::encode(m, 3), "");
    m.path = "not/a/path";
    EXPECT_EQ(wire::encode(m, 3), "");
}

TEST(BusAddress, UnixSocketsInOrderAndTheRestLeftOut)
{
    using E = bus::Endpoint;
    const std::string longName(200, 'x');
    // The flag in an endpoint is true for an abstract name. An entry that cannot be used is left
    // out while the others keep their order. Naming two places in one entry, an empty path, an
    // escaped zero byte or an overlong path all make an entry unusable.
    const std::vector<std::pair<std::string, std::vector<E>>> cases = {
        {"unix:path=/run/user/1000/bus", {{false, "/run/user/1000/bus"}}},
        {"unix:abstract=/tmp/dbus-ABC,guid=0123", {{true, "/tmp/dbus-ABC"}}},
        {"tcp:host=localhost,port=1;unix:path=/a;unix:abstract=b", {{false, "/a"}, {true, "b"}}},
        {"unix:path=/with%20space%2c%3b%25", {{false, "/with space,;%"}}},
        {"unix:path=/bad%2;unix:path=/bad%zz;unix:path=/good", {{false, "/good"}}},
        {"unix:guid=1,path=/p,noise", {}},  // a key without a value breaks the entry
        {"unix:guid=1,path=/p,x=y", {{false, "/p"}}},
        {"unix:tmpdir=/tmp;unix:runtime=yes;unix:path=/a,abstract=b;unix:path=", {}},
        {"unix:path=/a%00b", {}},
        {"unix:path=/" + longName, {}},
        {"nonsense;;unix:path=/z;", {{false, "/z"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(bus::parseAddress(c.first), c.second);
    }
}

TEST(BusAddress, TheSessionBusFromTheEnvironment)
{
    struct Env {
        const char* address;
        const char* runtime;
        std::vector<bus::Endpoint> want;
    };
    // An address that is set decides alone, even when it yields nothing. The runtime directory
    // counts only when the address is unset or empty, and only as an absolute path.
    const std::vector<Env> cases = {
        {"unix:path=/from/address", "/run/user/7", {{false, "/from/address"}}},
        {"tcp:host=x,port=1", "/run/user/7", {}},  // an address that names no socket: no bus
        {nullptr, "/run/user/7", {{false, "/run/user/7/bus"}}},
        {"", "/run/user/7", {{false, "/run/user/7/bus"}}},
        {nullptr, "relative", {}},
        {nullptr, nullptr, {}},
    };
    for (const Env& e : cases) {
        SCOPED_TRACE(std::string(e.address ? e.address : "(unset)") + " / " + (e.runtime ? e.runtime : "(unset)"));
        // Null stands for an unset variable, which setenv cannot express; the empty string is a
        // case of its own.
        if (e.address) {
            setenv("DBUS_SESSION_BUS_ADDRESS", e.address, 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        if (e.runtime) {
            setenv("XDG_RUNTIME_DIR", e.runtime, 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        EXPECT_EQ(bus::sessionEndpoints(), e.want);
    }
}

}  // namespace
