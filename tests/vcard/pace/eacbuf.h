// Byte vectors to and from OpenPACE's BUF_MEM, for the chip side and the terminal side.
#pragma once

#include <openssl/buffer.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vcard_pace {

struct BufFree {
    void operator()(BUF_MEM* b) const { BUF_MEM_free(b); }
};
using Buf = std::unique_ptr<BUF_MEM, BufFree>;

inline Buf toBuf(const std::vector<uint8_t>& v)
{
    Buf b(BUF_MEM_new());
    if (b && BUF_MEM_grow(b.get(), v.size()) && !v.empty()) std::memcpy(b->data, v.data(), v.size());
    return b;
}

inline std::vector<uint8_t> fromBuf(const BUF_MEM* b)
{
    if (!b) return {};
    const auto* data = reinterpret_cast<const uint8_t*>(b->data);
    return std::vector<uint8_t>(data, data + b->length);
}

}  // namespace vcard_pace
