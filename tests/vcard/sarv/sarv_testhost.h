// The host's side of the KELVANOR_SARV card for tests: the IAS-ECC key agreement and the 3DES
// secure messaging with the retail MAC, written with OpenSSL from the command formats,
// independently of the card's side; plus the APDUs the tests send.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <functional>
#include <memory>

#include "sarv.h"
#include "zarn_testutil.h"

namespace sarvtest {

using namespace zarntest;
using vcard::answerData;
using vcard::Command;
using vcard::statusWord;
using vcard::sarv::applicationAid;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

inline Bn bn(const Bytes& b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// ECB or CBC (zero IV) with an OpenSSL cipher, no padding.
inline Bytes crypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& in, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[8] = {0};
    Bytes out(in.size() + 8);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

inline Bytes iso9797pad(Bytes b)
{
    b.push_back(0x80);
    b.resize((b.size() + 7) / 8 * 8, 0x00);
    return b;
}

// Finite-field domain values from the card's GET DATA answers.
struct Domain {
    Bytes p, q, g;
};

// The checks a host makes before it uses the domain that protects its PINs.
inline bool domainSound(const Domain& d)
{
    BN_CTX* ctx = BN_CTX_new();
    Bn p = bn(d.p), q = bn(d.q), g = bn(d.g), pm1(BN_new()), r(BN_new()), one(BN_new());
    BN_one(one.get());
    BN_sub(pm1.get(), p.get(), one.get());
    bool ok = BN_num_bits(p.get()) >= 2048 && BN_check_prime(p.get(), ctx, nullptr) == 1 &&
              BN_check_prime(q.get(), ctx, nullptr) == 1;
    ok = ok && BN_mod(r.get(), pm1.get(), q.get(), ctx) == 1 && BN_is_zero(r.get());            // q | p - 1
    ok = ok && BN_cmp(g.get(), one.get()) > 0 && BN_cmp(g.get(), pm1.get()) < 0;                // 1 < g < p - 1
    ok = ok && BN_mod_exp(r.get(), g.get(), q.get(), p.get(), ctx) == 1 && BN_is_one(r.get());  // g^q = 1
    BN_CTX_free(ctx);
    return ok;
}

inline Pkey dhKey(const Domain& d, const Bytes* pub)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Bn p = bn(d.p), q = bn(d.q), g = bn(d.g), y = pub ? bn(*pub) : Bn{};
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g.get());
    if (y) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DHX", nullptr));
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) == 1)
        EVP_PKEY_fromdata(ctx.get(), &key, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (!key || pub) return Pkey(key);
    Pkey domain(key);
    PkeyCtx gen(EVP_PKEY_CTX_new(domain.get(), nullptr));
    EVP_PKEY* pair = nullptr;
    if (EVP_PKEY_keygen_init(gen.get()) == 1) EVP_PKEY_keygen(gen.get(), &pair);
    return Pkey(pair);
}

// The host: plain exchanges, the IAS-ECC key agreement and protected exchanges.
class Host {
public:
    using Transmit = std::function<Bytes(const Bytes&)>;
    explicit Host(Transmit transmit) : transmit_(std::move(transmit)) {}
    explicit Host(vcard::VirtualCard& card) : transmit_([&card](const Bytes& c) { return card.transmit(c); }) {}

    // One exchange; data announced with 61xx is fetched with GET RESPONSE.
    Bytes plain(const Bytes& command)
    {
        Bytes r = transmit_(command);
        Bytes data;
        while (r.size() >= 2 && r[r.size() - 2] == 0x61) {
            data.insert(data.end(), r.begin(), r.end() - 2);
            r = transmit_({0x00, 0xC0, 0x00, 0x00, r.back()});
        }
        data.insert(data.end(), r.begin(), r.end());
        return data;
    }

    Bytes domainValue(uint8_t tag)
    {
        const Bytes r = plain(cat({hex("00CB3FFF0C4D0A7008BFA10E04A302"), {tag, 0x00, 0x00}}));
        // 70 { BF A1 0E { A3 { tag value } } }
        auto a = vcard::parseTlvs(answerData(r));
        auto b = a && a->size() == 1 ? vcard::parseTlvs(a->front().value) : std::nullopt;
        auto c = b && b->size() == 1 ? vcard::parseTlvs(b->front().value) : std::nullopt;
        auto d = c && c->size() == 1 ? vcard::parseTlvs(c->front().value) : std::nullopt;
        if (statusWord(r) != 0x9000 || !d || d->size() != 1 || d->front().tag != Bytes{tag}) return {};
        return d->front().value;
    }

    // MSE SET with the host value, GET DATA of the card's value, then the session keys.
    // Returns the SW of the first refused step (90 00 when the channel is open).
    uint16_t agree(const Bytes* forcedHostValue = nullptr)
    {
        uint16_t sw = statusWord(plain(cat({hex("00A4040C0E"), applicationAid()})));
        if (sw != 0x9000) return sw;
        domain = {domainValue(0x98), domainValue(0x99), domainValue(0x97)};
        if (!domainSound(domain)) return 0;
        Pkey mine = dhKey(domain, nullptr);
        BIGNUM* y = nullptr;
        EVP_PKEY_get_bn_param(mine.get(), OSSL_PKEY_PARAM_PUB_KEY, &y);
        Bytes hostValue(static_cast<size_t>(BN_num_bytes(y)));
        BN_bn2bin(y, hostValue.data());
        BN_free(y);
        if (forcedHostValue) hostValue = *forcedHostValue;
        sw = statusWord(plain(apdu(hex("002241A6"), cat({hex("80019B83018E"), tlv(0x91, hostValue)}))));
        if (sw != 0x9000) return sw;
        const Bytes r = plain(hex("00CB3FFF064D04A6029100"));
        if (statusWord(r) != 0x9000) return statusWord(r);
        auto a6 = vcard::parseTlvs(answerData(r));
        auto v91 = a6 && a6->size() == 1 && a6->front().tag == Bytes{0xA6} ? vcard::parseTlvs(a6->front().value)
                                                                           : std::nullopt;
        if (!v91 || v91->size() != 1 || v91->front().tag != Bytes{0x91}) return 0;
        Pkey peer = dhKey(domain, &v91->front().value);
        PkeyCtx derive(EVP_PKEY_CTX_new(mine.get(), nullptr));
        size_t n = 0;
        if (!peer || EVP_PKEY_derive_init(derive.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(derive.get(), 1) != 1 ||
            EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 || EVP_PKEY_derive(derive.get(), nullptr, &n) != 1)
            return 0;
        Bytes z(n);
        if (EVP_PKEY_derive(derive.get(), z.data(), &n) != 1 || n != domain.p.size()) return 0;
        kEnc = Bytes(16);
        kMac = Bytes(16);
        const Bytes enc = sha256(cat({z, {0, 0, 0, 1}})), mac = sha256(cat({z, {0, 0, 0, 2}}));
        std::copy(enc.begin(), enc.begin() + 16, kEnc.begin());
        std::copy(mac.begin(), mac.begin() + 16, kMac.begin());
        ssc = 1;
        return 0x9000;
    }

    // Retail MAC: DES-CBC under K1 over all blocks, then the last block deciphered under K2
    // and enciphered under K1 (single DES as 3DES with equal halves).
    Bytes retailMac(const Bytes& padded) const
    {
        const Bytes k1(kMac.begin(), kMac.begin() + 8), k2(kMac.begin() + 8, kMac.end());
        const Bytes cbc = crypt(EVP_des_ede_cbc(), cat({k1, k1}), padded, true);
        const Bytes last(cbc.end() - 8, cbc.end());
        return crypt(EVP_des_ede_ecb(), cat({k1, k1}), crypt(EVP_des_ede_ecb(), cat({k2, k2}), last, false), true);
    }

    Bytes counter() const
    {
        Bytes b(8);
        for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(ssc >> (8 * (7 - i)));
        return b;
    }

    // The protected form of a plain command (advances the counter).
    Bytes protect(const Bytes& plainCommand)
    {
        Command c = *Command::parse(plainCommand);
        Bytes objects;
        if (!c.data.empty()) {
            const Bytes enc = crypt(EVP_des_ede_cbc(), kEnc, iso9797pad(c.data), true);
            objects = (c.ins & 1) ? tlv(0x85, enc) : tlv(0x87, cat({{0x01}, enc}));
        }
        if (c.hasLe) objects = cat({objects, tlv(0x97, {static_cast<uint8_t>(c.ne == 256 ? 0 : c.ne)})});
        ++ssc;
        const Bytes header = iso9797pad({static_cast<uint8_t>(c.cla | 0x0C), c.ins, c.p1, c.p2});
        const Bytes input = objects.empty() ? cat({counter(), header}) : iso9797pad(cat({counter(), header, objects}));
        Command out = c;
        out.cla |= 0x0C;
        out.data = cat({objects, tlv(0x8E, retailMac(input))});
        out.hasLe = true;
        out.extended = out.data.size() > 255;
        out.ne = out.extended ? 65536 : 256;
        return out.encode();
    }

    // The plain answer of a protected one; "MAC" when its MAC does not check.
    Bytes open(const Bytes& r)
    {
        if (r.size() <= 2) return r;  // a bare status word
        auto objects = vcard::parseTlvs(answerData(r));
        if (!objects) return hex("6F00");
        Bytes cryptogram, sw, mac, input;
        for (const auto& t : *objects) {
            if (t.tag == Bytes{0x87}) cryptogram = t.value;
            if (t.tag == Bytes{0x99}) sw = t.value;
            if (t.tag == Bytes{0x8E}) mac = t.value;
            if (t.tag != Bytes{0x8E}) input = cat({input, tlv(t.tag, t.value)});
        }
        ++ssc;
        if (sw.size() != 2 || retailMac(iso9797pad(cat({counter(), input}))) != mac) return ascii("MAC");
        Bytes data;
        if (!cryptogram.empty()) {
            data = crypt(EVP_des_ede_cbc(), kEnc, Bytes(cryptogram.begin() + 1, cryptogram.end()), false);
            while (!data.empty() && data.back() == 0x00) data.pop_back();
            if (!data.empty()) data.pop_back();  // the 80
        }
        return cat({data, sw});
    }

    Bytes send(const Bytes& plainCommand) { return open(plain(protect(plainCommand))); }

    Domain domain;
    Bytes kEnc, kMac;
    uint64_t ssc = 0;

private:
    Transmit transmit_;
};

inline Bytes selectFile(uint16_t fid, bool fcp = false)
{
    const Bytes id = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    return fcp ? cat({hex("00A4020402"), id, {0x00}}) : cat({hex("00A4020C02"), id});
}

inline Bytes readBinary(size_t n = 0)
{
    return {0x00, 0xB0, 0x00, 0x00, static_cast<uint8_t>(n)};
}

inline Bytes updateBinary(const Bytes& data, uint16_t offset = 0)
{
    return apdu({0x00, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)}, data);
}

// The value under a path of single-byte tags in a BER-TLV encoding.
inline Bytes at(const Bytes& data, std::initializer_list<uint8_t> path)
{
    Bytes cur = data;
    for (uint8_t tag : path) {
        auto list = vcard::parseTlvs(cur);
        if (!list) return {};
        bool found = false;
        for (const auto& t : *list)
            if (t.tag == Bytes{tag}) {
                cur = t.value;
                found = true;
                break;
            }
        if (!found) return {};
    }
    return cur;
}

// CREATE FILE as the host builds it: a transparent EF with the rules of references 3 and 7.
inline Bytes createFile(uint16_t fid, size_t size)
{
    const Bytes rules = hex("401340171013021302170100");
    return apdu(
        hex("00E00000"),
        tlv(0x62, cat({tlv(0x80, {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}), tlv(0x82, {0x01}),
                       tlv(0x83, {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}), tlv(0x8A, {0x05}),
                       tlv(0xA1, cat({tlv(0x8C, rules), tlv(0x9C, rules)}))})));
}

}  // namespace sarvtest
