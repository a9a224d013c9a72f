/*
 * Builds the card commands for a Diffie-Hellman key agreement and turns the card's answer into
 * secure messaging session keys. The methods share an iasecc_params object: mseSet generates the
 * host key pair in its dh member and writes the command data that carries the public value, getSDO
 * writes the request for a public value, and computeSecret parses the response, checks the value
 * against the domain and derives both keys. mseSet has to run before computeSecret, which uses the
 * same dh object for the shared secret.
 */
#include "Protocols/iasecc.h"

#include "Data/Objects/diffiehellmanobject.h"
#include "Common/trace.h"
#include "Protocols/smcrypto.h"
#include "asn1.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>

MW_TRACE_SOURCE("Protocols/iasecc", MW_ErrorDomain::IasEcc);

using Buffer = SecureVector<unsigned char>;
using namespace MW_SCCrypto;

namespace {

// Clears the number's memory before freeing it, since a BIGNUM here may hold sensitive material.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as an unsigned big-endian number. An empty vector gives zero, which the caller's
// zero and range checks then refuse.
Bn toBn(const std::vector<unsigned char>& v)
{
    return Bn(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
}

void appendLength(MW_Bytes& out, size_t n)
{
    // Nine bytes hold the longest form: one leading byte plus eight for a 64-bit size.
    unsigned char length[9];
    const size_t count = mwBerLength(n, length);
    for (size_t i = 0; i < count; ++i) out.append(length[i]);
}

}  // namespace

MW_IASECC::~MW_IASECC() = default;

// Accepts y only if 1 < y < p - 1 and, when q is given, y^q mod p = 1, so that y lies in the
// subgroup of order q. With p = 23 and q = 11, y = 2 passes (2048 mod 23 = 1) but y = 5 gives 22
// and is refused. Allocation or arithmetic failures also return false.
bool MW_IASECC::isAcceptablePublicValue(const std::vector<unsigned char>& y, const std::vector<unsigned char>& p,
                                        const std::vector<unsigned char>* q)
{
    Bn yn = toBn(y), pn = toBn(p);
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    if (!yn || !pn || !ctx || BN_is_zero(pn.get())) return false;
    Bn limit(BN_dup(pn.get()));
    if (!limit || !BN_sub_word(limit.get(), 1)) return false;
    // 1 < y < p - 1
    if (BN_cmp(yn.get(), BN_value_one()) <= 0 || BN_cmp(yn.get(), limit.get()) >= 0) return false;
    if (!q || q->empty()) return true;
    Bn qn = toBn(*q), r(BN_new());
    if (!qn || !r || !BN_mod_exp(r.get(), yn.get(), qn.get(), pn.get(), ctx.get())) return false;
    return BN_is_one(r.get());
}

long MW_IASECC::keyDerivation(std::vector<Buffer>& parts, MW_Security::data_format format, Buffer& key)
{
    // Stays at -2 for a format other than the two hashes, so that case ends in the failure below.
    int rc = -2;
    if (format == MW_Security::HASH_SHA1 || format == MW_Security::HASH_SHA256)
        rc = MW_Security::hashValuesToKey(format, parts, key);
    if (rc != 0) MW_FAIL(MW_IASECC_ERROR_STEP, "Crypto lib error when calculate hash: %i", rc);
    return 0;
}

long MW_IASECC::mseSet(iasecc_params* params, MW_Bytes& data)
{
    if (!params || !params->dh) MW_FAIL(MW_IASECC_ERROR_STEP, "Parrams is nullptr");
    params->cipher = 1;
    params->ssc.resize(8);
    params->encKey.resize(16);
    params->macKey.resize(16);
    if (params->dh->generateKeyPair() != 0) MW_FAIL(MW_IASECC_ERROR_STEP, "Cannot generate DH key pair");
    std::vector<unsigned char> publicValue;
    if (params->dh->getPublicKey(publicValue) != 0 || publicValue.empty())
        MW_FAIL(MW_IASECC_ERROR_STEP, "Cannot get DH public key");
    data.clear();
    for (unsigned char b : {0x80, 0x01, 0x9B, 0x83, 0x01}) data.append(static_cast<unsigned char>(b));
    // Only the low four bits of the reference are kept, with the top bit set: 3 becomes 0x83.
    data.append(static_cast<unsigned char>(0x80 | (params->dh->keyReference & 0x0F)));
    data.append(static_cast<unsigned char>(0x91));
    appendLength(data, publicValue.size());
    data.append(publicValue);
    return 0;
}

long MW_IASECC::getSDO(iasecc_params*, MW_Bytes& data)
{
    data.clear();
    // The lengths nest: 4 covers A6 02 91 00 and 2 covers 91 00. computeSecret looks up the same
    // A6, 91 path in the response.
    for (unsigned char b : {0x4D, 0x04, 0xA6, 0x02, 0x91, 0x00}) data.append(static_cast<unsigned char>(b));
    return 0;
}

long MW_IASECC::computeSecret(iasecc_params* params, MW_Bytes& response)
{
    if (!params || !params->dh) return MW_IASECC_ERROR_STEP;
    // Old session values go first, so a failure further down cannot leave them in use.
    params->wipeSession();
    std::vector<MW_ASN1::item> items;
    if (MW_ASN1::deserialize(items, response.dataVector(), true) != 0)
        MW_FAIL(MW_IASECC_ERROR_STEP, "Cannot deserialize DH public key");
    MW_ASN1::item node;
    MW_ASN1::getData(items, {0xA6, 0x91}, node);
    if (node.value.empty()) MW_FAIL(MW_IASECC_ERROR_STEP, "Cannot deserialize DH public key");
    const std::vector<std::vector<unsigned char>>& domain = params->dh->domainRaw;
    if (domain.size() < 2 || !isAcceptablePublicValue(node.value, domain[1], domain.size() >= 3 ? &domain[2] : nullptr))
        MW_FAIL(MW_IASECC_ERROR_STEP, "Card public value is outside the domain");
    std::vector<unsigned char> z;
    if (params->dh->calculateSharedSecret(node.value, z) != 0 || z.empty()) {
        mwWipe(z);
        MW_FAIL(MW_IASECC_ERROR_STEP, "Cannot calculate shared secret");
    }
    const unsigned char encCounter[4] = {0, 0, 0, 1};
    const unsigned char macCounter[4] = {0, 0, 0, 2};
    // The hash input is z followed by a four-byte counter, 1 for the encryption key and 2 for the
    // MAC key, which makes the two keys differ.
    std::vector<Buffer> parts = {fromVector(z), fromBytes(encCounter, 4)};
    mwWipe(z);
    Buffer enc, mac;
    if (keyDerivation(parts, MW_Security::HASH_SHA256, enc) != 0) {
        MW_ERROR("Cannot key derive ENC");
        wipe(parts[0]);
        return MW_IASECC_ERROR_STEP;
    }
    parts[1] = fromBytes(macCounter, 4);
    const long rc = keyDerivation(parts, MW_Security::HASH_SHA256, mac);
    wipe(parts[0]);
    if (rc != 0) {
        wipe(enc);
        return MW_IASECC_ERROR_STEP;
    }
    // SHA-256 yields 32 bytes; the first 16 become the key.
    enc.resize(16);
    mac.resize(16);
    params->encKey = enc;
    params->macKey = mac;
    wipe(enc);
    wipe(mac);
    const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    params->ssc = fromBytes(one, 8);
    return 0;
}
