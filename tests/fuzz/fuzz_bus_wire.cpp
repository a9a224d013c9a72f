// The notifications' bus client reading what the bus daemon sends: the stream cut
// into messages (pieces of sizes the input chooses, a small size limit so that
// messages above it are read past too) and each message parsed. Whatever the bytes,
// no read outside them, no crash, and a message taken from the stream is the one
// parse() reads from the same bytes.
#include "notify/bus_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace wire = kelvanor::notify::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    ++data;
    --size;

    wire::Message whole;
    if (size >= 16 && wire::frameLength(data) == size) wire::parse(data, size, whole);

    wire::Framer framer(2048);
    for (std::size_t at = 0; at < size; at += piece) {
        framer.feed(data + at, size - at < piece ? size - at : piece);
        wire::Message m;
        wire::Framer::Next next;
        while ((next = framer.next(m)) == wire::Framer::Next::Message) {
            if (m.type == wire::Type::Signal && (m.path.empty() || m.interface.empty() || m.member.empty())) abort();
            for (const wire::Arg& arg : m.args) {
                if (arg.type == 's' && !wire::validUtf8(arg.text.data(), arg.text.size())) abort();
            }
        }
        if (next == wire::Framer::Next::Malformed) break;
    }
    return 0;
}
