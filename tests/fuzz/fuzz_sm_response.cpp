// Protected responses that carry a valid MAC, so that the secure channel goes on to
// decipher the cryptogram and remove its padding. The harness holds the session keys
// and builds each response from the input:
//   byte 0: bits 0-1 the cipher (3DES, AES-128, -192, -256), bit 2 a DO85 instead of
//           a DO87, bit 3 the plain data enciphered as it is (no padding added, cut
//           to whole blocks), bit 4 no cryptogram at all
//   bytes 1-2: the status word in DO99; the rest: the plain data.
// The cryptogram is made with OpenSSL; the MAC with the channel's own MAC functions.
// A response built with proper padding must come back as exactly its plain data.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Protocols/securemessaging.h"
#include "fuzz_common.h"

namespace {

using Buffer = SecureVector<unsigned char>;
using Sm = MW_SecureMessaging;

Sm::sm_params session(int cipher)
{
    Sm::sm_params p;
    p.cipher = cipher;
    const size_t keyLength = cipher == 1 ? 16 : 16 + 8 * static_cast<size_t>(cipher - 2);
    for (size_t i = 0; i < keyLength; ++i) {
        p.encKey.push_back(static_cast<unsigned char>(0x10 + i));
        p.macKey.push_back(static_cast<unsigned char>(0xC0 + i));
    }
    p.ssc.resize(cipher == 1 ? 8 : 16);
    p.ssc[p.ssc.size() - 1] = 0x41;  // the counter after some earlier exchanges
    return p;
}

const EVP_CIPHER* cbc(int cipher)
{
    switch (cipher) {
        case 1: return EVP_des_ede_cbc();
        case 2: return EVP_aes_128_cbc();
        case 3: return EVP_aes_192_cbc();
        default: return EVP_aes_256_cbc();
    }
}

// Raw CBC over whole blocks; the IV is zero for 3DES and E(K, SSC) for AES.
bool encipher(const Sm::sm_params& p, const Buffer& ssc, const Buffer& in, Buffer& out)
{
    using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
    unsigned char iv[16] = {0};
    int n = 0;
    if (p.cipher != 1) {
        const EVP_CIPHER* ecb =
            p.cipher == 2 ? EVP_aes_128_ecb() : (p.cipher == 3 ? EVP_aes_192_ecb() : EVP_aes_256_ecb());
        Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), ecb, nullptr, p.encKey.data(), nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_EncryptUpdate(ctx.get(), iv, &n, ssc.data(), static_cast<int>(ssc.size())) != 1)
            return false;
    }
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    out.clear();
    out.resize(in.size());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cbc(p.cipher), nullptr, p.encKey.data(), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        (!in.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1))
        return false;
    return true;
}

void appendTlv(Buffer& out, unsigned char tag, const Buffer& value)
{
    out.push_back(tag);
    if (value.size() >= 0x100) {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(value.size() >> 8));
    } else if (value.size() >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<unsigned char>(value.size() & 0xFF));
    out.append(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 2048) return 0;
    const int cipher = 1 + (data[0] & 3);
    const bool do85 = data[0] & 4, raw = data[0] & 8, noCryptogram = data[0] & 16;
    const unsigned char sw1 = data[1], sw2 = data[2];
    const Buffer plain(data + 3, data + size);

    Sm::sm_params params = session(cipher);
    Sm::sm_params next = params;  // the counter the response is protected under
    if (Sm::increment_ssc(&next) != 0) __builtin_trap();

    const size_t block = cipher == 1 ? 8 : 16;
    Buffer padded;  // ISO/IEC 9797-1 method 2, or the data cut to whole blocks
    if (raw) {
        padded = Buffer(plain.begin(), plain.begin() + static_cast<long>(plain.size() / block * block));
    } else {
        padded = plain;
        padded.push_back(0x80);
        while (padded.size() % block != 0) padded.push_back(0x00);
    }
    Buffer objects;
    if (!noCryptogram) {
        Buffer cryptogram;
        if (!encipher(params, next.ssc, padded, cryptogram)) return 0;
        Buffer value;
        if (!do85) value.push_back(0x01);
        value.append(cryptogram);
        appendTlv(objects, do85 ? 0x85 : 0x87, value);
    }
    appendTlv(objects, 0x99, Buffer{sw1, sw2});
    Buffer mac;
    long rc = cipher == 1 ? Sm::sm_module_ISO9797_mac_method3du(&next, objects, mac, true)
                          : Sm::sm_module_ISO9797_cmac_method3du(&next, objects, mac, true);
    if (rc != 0 || mac.size() != 8) __builtin_trap();
    Buffer response(objects);
    appendTlv(response, 0x8E, mac);
    response.push_back(sw1);
    response.push_back(sw2);

    MW_APDU protectedResponse, plainResponse;
    if (!protectedResponse.setResponseAPDU_vector(response)) __builtin_trap();
    rc = Sm::smFreeAPDU(&params, protectedResponse, plainResponse);
    if (!raw && !noCryptogram) {
        // Well-formed: the plain data and the status word come back as they were.
        if (rc != 0 || plainResponse.SW1 != sw1 || plainResponse.SW2 != sw2 || plainResponse.responseData != plain)
            __builtin_trap();
    }
    if (rc != 0 && params.hasSession()) __builtin_trap();  // a refused response closes the session
    return 0;
}
