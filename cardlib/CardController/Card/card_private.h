#pragma once
// Helpers shared by the command-set sources only: wiped TLV building.

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "Data/bytes.h"
#include "logger.h"

namespace card_detail {

using Bytes = std::vector<unsigned char>;
using Secure = SecureVector<unsigned char>;

inline Secure toSecure(const Bytes& v)
{
    return Secure(v);
}

// Overwrites a by-value copy of a PIN or key component before it is freed.
inline void wipe(Bytes& v)
{
    if (!v.empty()) mwSecureWipe(v.data(), v.size());
}

inline void appendBytes(Secure& out, const Bytes& v)
{
    out.append(v.data(), v.size());
}

inline void appendBytes(Secure& out, const Secure& v)
{
    out.append(v);
}

// Definite length in its shortest form.
inline void appendLength(Secure& out, size_t n)
{
    unsigned char length[9];
    out.append(length, mwBerLength(n, length));
}

// Appends tag, length and value. Templates that carry PINs or key components are
// built in wiped buffers only.
inline void appendTlv(Secure& out, std::initializer_list<unsigned char> tag, const Secure& value)
{
    for (unsigned char t : tag) out.push_back(t);
    appendLength(out, value.size());
    appendBytes(out, value);
}

inline void appendTlv(Secure& out, std::initializer_list<unsigned char> tag, const Bytes& value)
{
    for (unsigned char t : tag) out.push_back(t);
    appendLength(out, value.size());
    appendBytes(out, value);
}

inline Secure tlv(std::initializer_list<unsigned char> tag, const Secure& value)
{
    Secure out;
    appendTlv(out, tag, value);
    return out;
}

}  // namespace card_detail
