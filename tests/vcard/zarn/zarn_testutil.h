// Helpers of the ZARN card tests: APDUs, key-object templates as the ChipDoc command set
// builds them, public keys from GET DATA answers, and the openssl CLI.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>

#include "vcard.h"

namespace zarntest {

using vcard::Bytes;
using vcard::hex;
using vcard::tlv;

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes ascii(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A command from its four header bytes and its data (no Le).
inline Bytes apdu(const Bytes& header, const Bytes& data = {})
{
    vcard::Command c = *vcard::Command::parse(header);
    c.data = data;
    return c.encode();
}

inline Bytes verifyApdu(uint8_t ref, const std::string& pin)
{
    return apdu({0x00, 0x20, 0x00, ref}, ascii(pin));
}

// ---- OpenSSL and the openssl CLI ----

struct TempDir {
    TempDir()
    {
        char tmpl[] = "/tmp/zarn_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name, const Bytes& content) const
    {
        const std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return p;
    }
    std::string path;
};

inline int openssl(const std::string& args)
{
    return std::system(("openssl " + args + " >/dev/null 2>&1").c_str());
}

// A certificate (DER) over the public key `spki` (DER), issued by an authority the openssl
// CLI makes in `dir`; empty when the CLI fails.
inline Bytes certificateOver(const TempDir& dir, const Bytes& spki)
{
    const std::string d = dir.path + "/";
    if (openssl("pkey -pubin -inform DER -in " + dir.file("over.der", spki) + " -out " + d + "over.pem") != 0 ||
        openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                "ca.key -subj /CN=ca -out " + d + "ca.pem") != 0 ||
        openssl("req -new -key " + d + "ca.key -subj /CN=zarn -out " + d + "r.csr") != 0 ||
        openssl("x509 -req -in " + d + "r.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -force_pubkey " + d +
                "over.pem -outform DER -out " + d + "cert.der") != 0)
        return {};
    std::ifstream in(d + "cert.der", std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes sha256(const Bytes& data)
{
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

inline Bytes bnBytes(const BIGNUM* b, size_t width = 0)
{
    Bytes out(width ? width : static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2binpad(b, out.data(), static_cast<int>(out.size()));
    return out;
}

// The domain parameters of a named curve as the key-object templates carry them.
inline Bytes ecDomain(int nid)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    const size_t len = static_cast<size_t>(BN_num_bytes(p));
    Bytes gen(1 + 2 * len);
    EC_POINT_point2oct(g, EC_GROUP_get0_generator(g), POINT_CONVERSION_UNCOMPRESSED, gen.data(), gen.size(), nullptr);
    Bytes out = cat({tlv(0x81, bnBytes(p, len)), tlv(0x82, bnBytes(a, len)), tlv(0x83, bnBytes(b, len)), tlv(0x84, gen),
                     tlv(0x85, bnBytes(EC_GROUP_get0_order(g))), tlv(0x87, bnBytes(EC_GROUP_get0_cofactor(g)))});
    BN_free(p);
    BN_free(a);
    BN_free(b);
    EC_GROUP_free(g);
    return out;
}

// Public key DER from the 7F49 answer of GET DATA: 70 { BF cls ref { 7F49 { 81, 82 | 86 } } }.
inline Bytes spkiFromAnswer(const Bytes& answer, int nid)
{
    auto top = vcard::parseTlvs(answer);
    if (!top || top->size() != 1) return {};
    auto sdo = vcard::parseTlvs(top->front().value);
    if (!sdo || sdo->size() != 1) return {};
    auto pub = vcard::parseTlvs(sdo->front().value);
    if (!pub || pub->size() != 1 || pub->front().tag != Bytes({0x7F, 0x49})) return {};
    auto parts = vcard::parseTlvs(pub->front().value);
    if (!parts) return {};
    auto value = [&](uint8_t tag) {
        for (const auto& t : *parts)
            if (t.tag == Bytes{tag}) return t.value;
        return Bytes{};
    };
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM *n = nullptr, *e = nullptr;
    const Bytes point = value(0x86);
    if (nid == 0) {
        const Bytes nb = value(0x81), eb = value(0x82);
        n = BN_bin2bn(nb.data(), static_cast<int>(nb.size()), nullptr);
        e = BN_bin2bn(eb.data(), static_cast<int>(eb.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, nid == 0 ? "RSA" : "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    Bytes der;
    unsigned char* out = nullptr;
    const int len = key ? i2d_PUBKEY(key, &out) : 0;
    if (len > 0) der.assign(out, out + len);
    OPENSSL_free(out);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return der;
}

// ---- key-object templates (se: security environment of the container's PIN) ----

inline Bytes rules(bool priv, uint8_t se)
{
    const uint8_t c = static_cast<uint8_t>(0xD0 + se);
    Bytes r = priv ? Bytes{0xDB, c, c, c, c, c} : Bytes{0xCB, c, c, c, c, 0x81, static_cast<uint8_t>(0x50 + se)};
    return tlv(0xA1, cat({tlv(0x8C, r), tlv(0x9C, r)}));
}

inline Bytes keyTemplate(bool priv, uint8_t se, size_t bits, int nid, const Bytes& components = {})
{
    const size_t bytes = (bits + 7) / 8;
    Bytes header = cat({rules(priv, se), tlv(0x80, {static_cast<uint8_t>(bytes >> 8), static_cast<uint8_t>(bytes)})});
    if (priv) header = cat({header, tlv(0x9E, {0x00})});
    Bytes body = tlv(0xA0, header);
    if (nid != 0 || !components.empty())
        body = cat({body, tlv(priv ? Bytes{0x7F, 0x48} : Bytes{0x7F, 0x49},
                              cat({nid ? ecDomain(nid) : Bytes{}, components}))});
    return tlv(0x70, body);
}

// EMSA-PSS encoding (RFC 8017 9.1.1) with SHA-256, MGF1-SHA-256 and a 32-byte salt, for a
// modulus of 8 * emLen bits.
inline Bytes emsaPss(const Bytes& mHash, size_t emLen)
{
    Bytes salt(32);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 37 + 11);
    const Bytes h = sha256(cat({Bytes(8, 0x00), mHash, salt}));
    Bytes db(emLen - h.size() - 1, 0x00);
    db[db.size() - salt.size() - 1] = 0x01;
    std::copy(salt.begin(), salt.end(), db.end() - static_cast<long>(salt.size()));
    Bytes mask;
    for (uint32_t counter = 0; mask.size() < db.size(); ++counter)
        mask = cat({mask, sha256(cat({h,
                                      {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                                       static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)}}))});
    for (size_t i = 0; i < db.size(); ++i) db[i] ^= mask[i];
    db[0] &= 0x7F;
    return cat({db, h, {0xBC}});
}

using Send = std::function<Bytes(const Bytes&)>;

// Creates the empty private and public key objects at `ref` of the selected key DF (access
// rules of environment `se`), lets the card generate the pair and reads the public key back
// with GET DATA (sent without Le). The public key as DER; empty on any refusal.
inline Bytes generateKeyPair(const Send& send, uint8_t ref, uint8_t se, int nid, size_t bits)
{
    const uint8_t priv = nid ? 0x92 : 0x90, pub = nid ? 0xA2 : 0xA0;
    for (const Bytes& c : {apdu({0x00, 0xE1, priv, ref}, keyTemplate(true, se, bits, nid)),
                           apdu({0x00, 0xE1, pub, ref}, keyTemplate(false, se, bits, nid)),
                           apdu(hex("00470000"), cat({hex("7003BF"), {priv, ref}}))})
        if (vcard::statusWord(send(c)) != vcard::SW_OK) return {};
    const Bytes got = send(cat({hex("00CB3FFF0B4D097007BF"), {pub, ref}, hex("037F4900")}));
    if (vcard::statusWord(got) != vcard::SW_OK) return {};
    return spkiFromAnswer(vcard::answerData(got), nid);
}

// MSE SET for a signature with the key at `ref` (PKCS#1 v1.5 for RSA, ECDSA otherwise).
inline Bytes mseSign(int nid, uint8_t ref)
{
    return apdu(hex("002241B6"),
                {0x80, 0x01, static_cast<uint8_t>(nid ? 0xCC : 0x8A), 0x84, 0x01, static_cast<uint8_t>(0x80 | ref)});
}

// PSO COMPUTE DIGITAL SIGNATURE over a SHA-256 hash (in a DigestInfo for RSA), Le 00.
inline Bytes psoSign(int nid, const Bytes& hash)
{
    const Bytes input = nid ? hash : cat({hex("3031300D060960864801650304020105000420"), hash});
    return cat({hex("002A9E9A"), {static_cast<uint8_t>(input.size())}, input, {0x00}});
}

// `openssl pkey` reads the key and `openssl pkeyutl -verify` accepts the signature.
inline bool opensslAccepts(const TempDir& dir, const Bytes& der, const Bytes& hash, const Bytes& signature, int nid)
{
    const std::string pubFile = dir.file("pub.der", der);
    return openssl("pkey -pubin -inform DER -in " + pubFile + " -noout") == 0 &&
           openssl("pkeyutl -verify -pubin -keyform DER -inkey " + pubFile + " -in " + dir.file("hash.bin", hash) +
                   " -sigfile " + dir.file("sig.bin", signature) + (nid ? "" : " -pkeyopt digest:sha256")) == 0;
}

}  // namespace zarntest
