#include "Protocols/smcrypto.h"

#include "security_lib.h"

#include <openssl/crypto.h>

namespace MW_SCCrypto {

int digest(Digest algorithm, const std::vector<Buffer>& parts, Buffer& out)
{
    const MW_Security::data_format format = algorithm == DIGEST_SHA1     ? MW_Security::HASH_SHA1
                                            : algorithm == DIGEST_SHA256 ? MW_Security::HASH_SHA256
                                                                         : MW_Security::HASH_UNKNOWN;
    if (format == MW_Security::HASH_UNKNOWN) return -2;
    return MW_Security::hashValuesToKey(format, parts, out);
}

int aesCbc(bool encrypt, int cipher, const Buffer& key, const Buffer& iv, const Buffer& in, Buffer& out)
{
    if (cipher < 2 || cipher > 4) return -2;
    const auto algorithm = static_cast<MW_Security::encipherment_algorithm>(cipher);
    return encrypt ? MW_Security::encryptValue(algorithm, key, iv, in, out)
                   : MW_Security::decryptValue(algorithm, key, iv, in, out);
}

int des3Cbc(bool encrypt, const Buffer& key, const Buffer& in, Buffer& out)
{
    if (key.size() < 16 || in.size() == 0 || in.size() % 8 != 0) return -1;
    Buffer iv;
    iv.resize(8);
    Buffer result;
    result.resize(in.size());
    Buffer source(in);
    const int rc = encrypt ? MW_Security::crypto_des(key, result, source, iv, 1)
                           : MW_Security::crypto_des(key, source, result, iv, 0);
    if (rc == 0) out = result;
    return rc;
}

int retailMac(const Buffer& key, const Buffer& data, Buffer& mac)
{
    Buffer iv;
    iv.resize(8);
    return MW_Security::crypto_mac(key, iv, data, mac);
}

int cmac(int cipher, const Buffer& key, const Buffer& data, Buffer& mac)
{
    if (cipher < 2 || cipher > 4) return -2;
    return MW_Security::crypto_cmac(static_cast<MW_Security::encipherment_algorithm>(cipher), key, data, mac);
}

bool equalConstTime(const unsigned char* a, const unsigned char* b, size_t length)
{
    return CRYPTO_memcmp(a, b, length) == 0;
}

Buffer fromBytes(const unsigned char* p, size_t n)
{
    Buffer out;
    appendBytes(out, p, n);
    return out;
}

Buffer fromVector(const std::vector<unsigned char>& v)
{
    return fromBytes(v.data(), v.size());
}

void appendBytes(Buffer& out, const unsigned char* p, size_t n)
{
    if (n == 0) return;
    const size_t old = out.size();
    out.resize(old + n);
    for (size_t i = 0; i < n; ++i) out[old + i] = p[i];
}

void appendBuffer(Buffer& out, const Buffer& in)
{
    if (&out == &in) {
        Buffer copy(in);
        appendBytes(out, copy.size() ? &copy[0] : nullptr, copy.size());
        return;
    }
    appendBytes(out, in.size() ? &in[0] : nullptr, in.size());
}

Buffer slice(const Buffer& in, size_t offset, size_t count)
{
    if (offset >= in.size()) return Buffer();
    if (count > in.size() - offset) count = in.size() - offset;
    return fromBytes(&in[0] + offset, count);
}

void wipe(Buffer& b)
{
    b.clear();
}

}  // namespace MW_SCCrypto
