// The virtual KELVANOR_SARV card driven in-process with raw APDUs: the host's side of the
// IAS-ECC key agreement and of the 3DES secure messaging is written here with OpenSSL from the
// command formats, independently of the card's side.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "sarv.h"
#include "zarn_testutil.h"

using namespace zarntest;
using vcard::answerData;
using vcard::Command;
using vcard::statusWord;
using vcard::toHex;
using vcard::sarv::applicationAid;

namespace {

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

Bn bn(const Bytes& b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// ECB or CBC (zero IV) with an OpenSSL cipher, no padding.
Bytes crypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& in, bool encrypt)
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

Bytes iso9797pad(Bytes b)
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
bool domainSound(const Domain& d)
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

Pkey dhKey(const Domain& d, const Bytes* pub)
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
    explicit Host(vcard::VirtualCard& card) : card_(card) {}

    // One exchange; data announced with 61xx is fetched with GET RESPONSE.
    Bytes plain(const Bytes& command)
    {
        Bytes r = card_.transmit(command);
        Bytes data;
        while (r.size() >= 2 && r[r.size() - 2] == 0x61) {
            data.insert(data.end(), r.begin(), r.end() - 2);
            r = card_.transmit({0x00, 0xC0, 0x00, 0x00, r.back()});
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
    vcard::VirtualCard& card_;
};

Bytes selectFile(uint16_t fid, bool fcp = false)
{
    const Bytes id = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    return fcp ? cat({hex("00A4020402"), id, {0x00}}) : cat({hex("00A4020C02"), id});
}

Bytes readBinary(size_t n = 0)
{
    return {0x00, 0xB0, 0x00, 0x00, static_cast<uint8_t>(n)};
}

Bytes updateBinary(const Bytes& data, uint16_t offset = 0)
{
    return apdu({0x00, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)}, data);
}

// The value under a path of single-byte tags in a BER-TLV encoding.
Bytes at(const Bytes& data, std::initializer_list<uint8_t> path)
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
Bytes createFile(uint16_t fid, size_t size)
{
    const Bytes rules = hex("401340171013021302170100");
    return apdu(
        hex("00E00000"),
        tlv(0x62, cat({tlv(0x80, {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}), tlv(0x82, {0x01}),
                       tlv(0x83, {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}), tlv(0x8A, {0x05}),
                       tlv(0xA1, cat({tlv(0x8C, rules), tlv(0x9C, rules)}))})));
}

struct Fixture {
    explicit Fixture(const vcard::sarv::Config& config = {}) : sarv(vcard::sarv::install(card, config)), host(card) {}
    vcard::VirtualCard card{"KELVANOR_SARV"};
    std::shared_ptr<vcard::sarv::SarvCard> sarv;
    Host host;
    Send send = [this](const Bytes& c) { return host.send(c); };
};

}  // namespace

TEST(SarvCard, KeyAgreementOpensTheChannelAndEveryCommandAfterItIsProtected)
{
    Fixture f;
    ASSERT_EQ(f.host.agree(), 0x9000);
    EXPECT_TRUE(f.sarv->sessionOpen());
    EXPECT_EQ(f.host.domain.p.size(), 256u);
    EXPECT_EQ(f.host.domain.q.size(), 32u);

    // Protected commands are accepted and their answers check.
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::TOKEN_INFO))), "9000");
    const Bytes tokenInfo = f.send(readBinary());
    ASSERT_EQ(statusWord(tokenInfo), 0x9000);
    EXPECT_EQ(at(answerData(tokenInfo), {0x30, 0x80}), ascii("Kelvanor Sarv"));
    EXPECT_EQ(at(answerData(tokenInfo), {0x30, 0x04}), f.sarv->config().serial);
    EXPECT_EQ(answerData(f.send(hex("00CB7FFF08"))), f.sarv->config().serial);

    // A command whose MAC is wrong is refused and ends the session.
    Bytes tampered = f.host.protect(readBinary());
    tampered[tampered.size() - 2] ^= 0x01;
    EXPECT_EQ(toHex(f.card.transmit(tampered)), "6988");
    EXPECT_FALSE(f.sarv->sessionOpen());
    EXPECT_EQ(toHex(f.send(readBinary())), "6988");

    // A plain command after the channel is refused when it needs the channel, and ends it.
    ASSERT_EQ(f.host.agree(), 0x9000);
    EXPECT_EQ(toHex(f.host.plain(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "6982");
    EXPECT_FALSE(f.sarv->sessionOpen());
    EXPECT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "6988");
    EXPECT_EQ(f.sarv->objects().triesLeft(vcard::sarv::PIN_REF), 3);

    // A reset ends the session; a new agreement opens the next one.
    ASSERT_EQ(f.host.agree(), 0x9000);
    f.card.reset();
    EXPECT_EQ(toHex(f.send(readBinary())), "6988");
    ASSERT_EQ(f.host.agree(), 0x9000);
    EXPECT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    EXPECT_EQ(f.sarv->keyAgreements(), 4);

    // Host values outside the subgroup are refused.
    for (const Bytes& bad : {Bytes{0x01}, Bytes{0x02}}) {
        SCOPED_TRACE(toHex(bad));
        EXPECT_EQ(f.host.agree(&bad), 0x6A80);
    }
}

TEST(SarvCard, FilesWithTheirSizesAndAccessRules)
{
    Fixture f;
    struct Case {
        uint16_t fid;
        size_t size;
        const char* rules;
        bool plainRead;
    };
    const Case cases[] = {
        {0x5032, 0, "0100", true},
        {0x7001, 0, "0100", true},
        {0x7002, 2000, "4013101302130100", true},
        {0x7004, 1500, "401340171013021302170100", true},
        {0x7005, 3000, "401340171013021302170100", true},
        {0x7006, 1500, "401340171013021302170100", true},
        {0xDC00, 0, "021302170100", true},
        {0xDC01, 6 + 3 * 32, "0213021701130117", false},
    };
    ASSERT_EQ(toHex(f.host.plain(cat({hex("00A4040C0E"), applicationAid()}))), "9000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fid);
        const Bytes r = f.host.plain(selectFile(c.fid, true));
        ASSERT_EQ(statusWord(r), 0x9000);
        const Bytes fcp = at(answerData(r), {0x62});
        EXPECT_EQ(at(fcp, {0x83}), Bytes({static_cast<uint8_t>(c.fid >> 8), static_cast<uint8_t>(c.fid)}));
        if (c.size)
            EXPECT_EQ(at(fcp, {0x80}), Bytes({static_cast<uint8_t>(c.size >> 8), static_cast<uint8_t>(c.size)}));
        EXPECT_EQ(toHex(at(fcp, {0xA1, 0x8C})), c.rules);
        EXPECT_EQ(statusWord(f.host.plain(readBinary(1))), c.plainRead ? 0x9000 : 0x6982);
    }

    // The PuKDF begins with the domain-parameter entry (key reference 0E).
    ASSERT_EQ(toHex(f.host.plain(selectFile(vcard::sarv::PUKDF))), "9000");
    const Bytes pukdf = answerData(f.host.plain(readBinary(89)));
    EXPECT_EQ(toHex(Bytes(pukdf.begin(), pukdf.begin() + 4)), "A1573022");
    EXPECT_EQ(at(pukdf, {0xA1, 0x30, 0x0C}), ascii("Generic Domain Parameters"));

    // The PIN digests only under the channel and a verified PIN.
    ASSERT_EQ(f.host.agree(), 0x9000);
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::PIN_HISTORY))), "9000");
    EXPECT_EQ(toHex(f.send(readBinary())), "6982");
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    const Bytes history = f.send(readBinary());
    ASSERT_EQ(statusWord(history), 0x9000);
    ASSERT_EQ(answerData(history).size(), 6u + 3 * 32);
    EXPECT_EQ(answerData(history)[1], 32);
}

TEST(SarvCard, PinTriesBlockUnblockAndActivation)
{
    vcard::sarv::Config config = vcard::sarv::configFromText("new=1,pin=000000,puk=87654321");
    Fixture f(config);
    EXPECT_FALSE(f.sarv->activated());
    ASSERT_EQ(f.host.agree(), 0x9000);
    const uint8_t pin = vcard::sarv::PIN_REF, puk = vcard::sarv::PUK_REF;

    // Activation: the transport value changed, then the marker cleared in DC00 under the PIN.
    ASSERT_EQ(toHex(f.send(apdu({0x00, 0x24, 0x00, pin}, ascii("000000"
                                                               "2468")))),
              "9000");
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::PIN_COMPLEXITY))), "9000");
    Bytes dc00 = answerData(f.send(readBinary()));
    const std::string marked = toHex(dc00);
    const auto pos = marked.find("020100020103020100020101020100");  // 0, tries, 0, marker 1, 0
    ASSERT_NE(pos, std::string::npos);
    dc00[pos / 2 + 11] = 0x00;
    ASSERT_EQ(toHex(f.send(updateBinary(dc00))), "9000");
    EXPECT_TRUE(f.sarv->activated());

    // Wrong PINs count down and block; a status VERIFY shows the tries left.
    ASSERT_EQ(f.host.agree(), 0x9000);
    struct Step {
        const char* pin;
        const char* sw;
    };
    const Step steps[] = {{"", "63C3"}, {"1111", "63C2"}, {"2222", "63C1"}, {"3333", "63C0"}, {"2468", "6983"}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.pin);
        EXPECT_EQ(toHex(f.send(verifyApdu(pin, s.pin))), s.sw);
    }
    // The PUK unblocks with a new PIN, only once it is verified itself.
    EXPECT_EQ(toHex(f.send(apdu({0x00, 0x2C, 0x02, pin}, ascii("1357")))), "6982");
    ASSERT_EQ(toHex(f.send(verifyApdu(puk, "87654321"))), "9000");
    ASSERT_EQ(toHex(f.send(apdu({0x00, 0x2C, 0x02, pin}, ascii("1357")))), "9000");
    EXPECT_EQ(toHex(f.send(verifyApdu(pin, "1357"))), "9000");
    EXPECT_EQ(f.sarv->objects().triesLeft(pin), 3);

    // DC00 cannot be written without a PIN verified in the session.
    ASSERT_EQ(f.host.agree(), 0x9000);
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::PIN_COMPLEXITY))), "9000");
    EXPECT_EQ(toHex(f.send(updateBinary(dc00))), "6982");
}

TEST(SarvCard, KeyPairsGeneratedAndSignaturesOnlyAfterThePin)
{
    Fixture f;
    ASSERT_EQ(f.host.agree(), 0x9000);
    struct Case {
        const char* name;
        uint8_t ref;
        int nid;
        size_t bits;
    };
    // RSA and EC keys may share a reference: the algorithm names the key.
    const Case cases[] = {{"RSA 2048", 1, 0, 2048},
                          {"P-256", 1, NID_X9_62_prime256v1, 256},
                          {"RSA 1024", 2, 0, 1024},
                          {"brainpoolP384r1", 3, NID_brainpoolP384r1, 384}};
    EXPECT_TRUE(generateKeyPair(f.send, 1, vcard::sarv::PIN_SE, 0, 1024).empty());  // no PIN yet
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PUK_REF, "12345678"))), "9000");
    std::vector<Bytes> keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys.push_back(generateKeyPair(f.send, c.ref, vcard::sarv::PIN_SE, c.nid, c.bits));
        ASSERT_FALSE(keys.back().empty());
    }
    TempDir dir;
    const Bytes hash = sha256(ascii("signed by the Sarv card"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(toHex(f.send(mseSign(c.nid, c.ref))), "9000");
        EXPECT_EQ(toHex(f.send(psoSign(c.nid, hash))), "6982");  // the PUK does not sign
    }
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(toHex(f.send(mseSign(c.nid, c.ref))), "9000");
        const Bytes signature = f.send(psoSign(c.nid, hash));
        ASSERT_EQ(statusWord(signature), 0x9000);
        EXPECT_TRUE(opensslAccepts(dir, keys[i], hash, answerData(signature), c.nid));
    }
    // Deleted key objects are gone.
    ASSERT_EQ(toHex(f.send(hex("80E59002"))), "9000");
    EXPECT_EQ(toHex(f.send(mseSign(0, 2))), "6A88");
    EXPECT_EQ(toHex(f.send(hex("80E59002"))), "6A88");
}

TEST(SarvCard, EcKeyImportedWithThePointAsTheHostEncodesIt)
{
    Fixture f;
    ASSERT_EQ(f.host.agree(), 0x9000);
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
    ASSERT_NE(key, nullptr);
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    const Bytes scalar = bnBytes(d, 32);
    BN_clear_free(d);
    Bytes point(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
    unsigned char* derOut = nullptr;
    const int derLen = i2d_PUBKEY(key, &derOut);
    const Bytes der(derOut, derOut + derLen);
    OPENSSL_free(derOut);
    EVP_PKEY_free(key);

    const int nid = NID_X9_62_prime256v1;
    ASSERT_EQ(toHex(f.send(apdu(hex("00E19205"), keyTemplate(true, 3, 256, nid, tlv(0x90, Bytes(32, 0x00)))))), "9000");
    ASSERT_EQ(toHex(f.send(apdu(hex("00E1A205"), keyTemplate(false, 3, 256, nid)))), "9000");
    ASSERT_EQ(toHex(f.send(apdu(hex("00DB3FFF"), tlv(0x70, tlv(hex("BF9205"), tlv(hex("7F48"), tlv(0x90, scalar))))))),
              "9000");
    // The point under 86 as a DER OCTET STRING (04 41 04 X Y).
    ASSERT_EQ(toHex(f.send(apdu(hex("00DB3FFF"),
                                tlv(0x70, tlv(hex("BF A2 05"), tlv(hex("7F49"), tlv(0x86, tlv(0x04, point)))))))),
              "9000");
    const Bytes got = f.send(hex("00CB3FFF0B4D097007BFA205037F4900"));
    ASSERT_EQ(statusWord(got), 0x9000);
    EXPECT_EQ(spkiFromAnswer(answerData(got), nid), der);

    const Bytes hash = sha256(ascii("imported"));
    ASSERT_EQ(toHex(f.send(mseSign(nid, 5))), "9000");
    const Bytes signature = f.send(psoSign(nid, hash));
    ASSERT_EQ(statusWord(signature), 0x9000);
    TempDir dir;
    EXPECT_TRUE(opensslAccepts(dir, der, hash, answerData(signature), nid));
}

TEST(SarvCard, CertificateFilesCreatedAndDeletedUnderTheirRules)
{
    Fixture f;
    ASSERT_EQ(f.host.agree(), 0x9000);
    ASSERT_EQ(toHex(f.send(cat({hex("00A4040C0E"), applicationAid()}))), "9000");
    EXPECT_EQ(toHex(f.send(createFile(0x001D, 700))), "6982");  // no PIN
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    ASSERT_EQ(toHex(f.send(createFile(0x001D, 700))), "9000");
    EXPECT_EQ(toHex(f.send(createFile(0x001D, 700))), "6A89");
    const Bytes fcp = f.send(selectFile(0x001D, true));
    ASSERT_EQ(statusWord(fcp), 0x9000);
    EXPECT_EQ(toHex(at(answerData(fcp), {0x62, 0x80})), "02BC");
    EXPECT_EQ(toHex(at(answerData(fcp), {0x62, 0xA1, 0x8C})), "401340171013021302170100");
    const Bytes cert = cat({hex("3082"), Bytes(698, 0x5A)});
    ASSERT_EQ(toHex(f.send(updateBinary(Bytes(cert.begin(), cert.begin() + 400)))), "9000");
    ASSERT_EQ(toHex(f.send(updateBinary(Bytes(cert.begin() + 400, cert.end()), 400))), "9000");

    // A new session without a PIN: the file is readable, not deletable; the PUK deletes it.
    ASSERT_EQ(f.host.agree(), 0x9000);
    ASSERT_EQ(toHex(f.send(selectFile(0x001D))), "9000");
    EXPECT_EQ(answerData(f.send(readBinary(0))).size(), 256u);
    EXPECT_EQ(toHex(f.send(hex("00E4000000"))), "6982");
    EXPECT_EQ(toHex(f.send(updateBinary({0x00}))), "6982");
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PUK_REF, "12345678"))), "9000");
    ASSERT_EQ(toHex(f.send(selectFile(0x001D))), "9000");
    ASSERT_EQ(toHex(f.send(hex("00E4000000"))), "9000");
    EXPECT_EQ(toHex(f.send(selectFile(0x001D))), "6A82");

    // Files are created in the application only.
    ASSERT_EQ(toHex(f.send(hex("00A4000C"))), "9000");
    EXPECT_EQ(toHex(f.send(createFile(0x001C, 16))), "6985");
}

TEST(SarvCard, ScriptedFaultsLeaveTheSessionUsable)
{
    Fixture f;
    ASSERT_EQ(f.host.agree(), 0x9000);
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::DODF))), "9000");

    // A write refused by the card's fault machinery: nothing written, the session goes on.
    f.card.failNext(0x6581);
    EXPECT_EQ(toHex(f.send(updateBinary(hex("3000")))), "6581");
    EXPECT_EQ(toHex(f.send(readBinary(2))), "00009000");

    // Two in a row, then a dropped answer.
    f.card.failNext(0x6A84, 2);
    EXPECT_EQ(toHex(f.send(updateBinary(hex("3000")))), "6A84");
    EXPECT_EQ(toHex(f.send(updateBinary(hex("3000")))), "6A84");
    f.card.dropNext();
    EXPECT_TRUE(f.send(updateBinary(hex("3000"))).empty());
    EXPECT_EQ(toHex(f.send(updateBinary(hex("3001")))), "9000");
    EXPECT_EQ(toHex(f.send(readBinary(2))), "30019000");
    EXPECT_TRUE(f.sarv->sessionOpen());
}

TEST(SarvCard, OnlyTheSarvModelAndItsSettings)
{
    vcard::VirtualCard other("KELVANOR_TOVU");
    EXPECT_THROW(vcard::sarv::install(other), std::invalid_argument);
    EXPECT_THROW(vcard::sarv::configFromText("colour=blue"), std::invalid_argument);
    EXPECT_THROW(vcard::sarv::configFromText("prkdf=some"), std::invalid_argument);
    const vcard::sarv::Config c = vcard::sarv::configFromText("history=5,slots=6,prkdf=full");
    EXPECT_EQ(c.historyDepth, 5u);
    EXPECT_EQ(c.historySlots, 6u);
    EXPECT_FALSE(c.prkdfPinOnly);

    vcard::VirtualCard card("KELVANOR_SARV");
    ASSERT_TRUE(vcard::applyExtension("sarv", card));
    Host host(card);
    EXPECT_EQ(host.agree(), 0x9000);
}
