// The cache client's reply path, from the notification text on: the flat JSON
// object, the match on connection id and request number, the AES-256-GCM
// authentication and deciphering, and the reading of the plain body.
//   byte 0 even: the rest is the notification text as it arrives;
//   byte 0 odd:  the rest is a plain reply body, which the harness seals under the
//                connection's key as the service would, so the body readers are
//                reached; it must come back as it went in.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Queue/queue.h"
#include "cache.h"
#include "fuzz_common.h"

namespace {

using Buffer = SecureVector<unsigned char>;
constexpr uint64_t kNumber = 7;

const Buffer& key()
{
    static const Buffer k = [] {
        Buffer b;
        for (int i = 0; i < 32; ++i) b.push_back(static_cast<unsigned char>(3 * i + 1));
        return b;
    }();
    return k;
}
const Buffer kId{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};

// nonce | ciphertext | tag, the additional data id | n (8 bytes big-endian) | "R".
bool seal(const Buffer& plain, Buffer& out)
{
    Buffer ad(kId);
    for (int i = 7; i >= 0; --i) ad.push_back(static_cast<unsigned char>(kNumber >> (8 * i)));
    ad.push_back('R');
    unsigned char nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Buffer body;
    body.resize(plain.size() + 16);
    int n = 0, total = 0;
    unsigned char tag[16];
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key().data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1 ||
        (!plain.empty() &&
         EVP_EncryptUpdate(ctx.get(), body.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1))
        return false;
    total = plain.empty() ? 0 : n;
    if (EVP_EncryptFinal_ex(ctx.get(), body.data() + total, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
        return false;
    body.resize(static_cast<unsigned long>(total + n));
    out.clear();
    out.append(nonce, sizeof nonce);
    out.append(body);
    out.append(tag, sizeof tag);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const bool sealed = data[0] & 1;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const Buffer body(data + 1, data + size);
    if (sealed) {
        Buffer msg;
        if (!seal(body, msg)) __builtin_trap();
        text = "{\"encID\":\"BASE64" + MW_QueueCodec::base64Encode(kId) + "\",\"req\":\"" + std::to_string(kNumber) +
               "\",\"msg\":\"BASE64" + MW_QueueCodec::base64Encode(msg) + "\"}";
    }
    MW_QueueFields fields;
    if (!MW_QueueCodec::parseFlatObject(text, fields)) {
        if (sealed && text.size() <= MW_QueueCodec::kMaxTextBytes) __builtin_trap();
        return 0;
    }
    if (!MW_Queue::isReplyTo(fields, kId, kNumber)) {
        if (sealed) __builtin_trap();
        return 0;
    }
    Buffer plain;
    const long opened = MW_Queue::openReply(key(), kId, kNumber, fields, plain);
    if (sealed && opened != (body.empty() ? 0 : 1)) __builtin_trap();
    if (opened != 1) return 0;
    if (sealed && plain != body) __builtin_trap();
    Buffer value;
    const int rv = MW_Cache::readValueReply(plain, value);
    if (rv != 0 && !value.empty()) __builtin_trap();
    MW_Cache::replyIsSuccess(plain);
    return 0;
}
