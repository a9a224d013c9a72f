/*
 * Plays the KELVANOR_SARV card on top of a VirtualCard, with its own file tree, PIN objects,
 * Diffie-Hellman key agreement and 3DES secure messaging. A received command goes first through
 * SarvChannel, which checks and decrypts it and leaves a verdict in the shared Impl.
 * SarvCard::handle then takes that verdict, joins protected chains and dispatches to the plain or
 * the protected command table, and the channel wraps the answer. A session comes from a plain MSE
 * SET carrying the host's public value, followed by the GET DATA that returns the card's value; a
 * later plain command other than GET RESPONSE ends it. PIN state, selected keys and a
 * half-finished chain live no longer than that session.
 */
#include "sarv.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "smchain.h"

namespace vcard::sarv {

namespace {

Bytes ascii(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop; clear() alone would
// only set the size to 0 and leave key material in the heap block.
void wipe(Bytes& b)
{
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

// Returns a pointer into `list`, so the list must outlive it. With duplicate tags the first one
// wins, and a missing tag gives null.
const Tlv* findTag(const std::vector<Tlv>& list, const Bytes& tag)
{
    for (const Tlv& t : list)
        if (t.tag == tag) return &t;
    return nullptr;
}

// Looks at one TLV level, so nested values are reached by calling it again on the result. The
// value is copied out because the parsed list dies here. Data that does not parse and a tag that
// is absent both give nullopt.
std::optional<Bytes> valueOf(const Bytes& data, const Bytes& tag)
{
    auto list = parseTlvs(data);
    if (!list) return std::nullopt;
    const Tlv* t = findTag(*list, tag);
    if (!t) return std::nullopt;
    return t->value;
}

// ---- the key agreement domain: RFC 5114, 2.3 (2048-bit MODP group, 256-bit subgroup) ----

const Bytes& domainP()
{
    static const Bytes b =
        hex("87A8E61DB4B6663CFFBBD19C651959998CEEF608660DD0F25D2CEED4435E3B00E00DF8F1D61957D4FAF7DF4561B2AA3016C3D911"
            "34096FAA3BF4296D830E9A7C209E0C6497517ABD5A8A9D306BCF67ED91F9E6725B4758C022E0B1EF4275BF7B6C5BFC11D45F9088"
            "B941F54EB1E59BB8BC39A0BF12307F5C4FDB70C581B23F76B63ACAE1CAA6B7902D52526735488A0EF13C6D9A51BFA4AB3AD83477"
            "96524D8EF6A167B5A41825D967E144E5140564251CCACB83E6B486F6B3CA3F7971506026C0B857F689962856DED4010ABD0BE621"
            "C3A3960A54E710C375F26375D7014103A4B54330C198AF126116D2276E11715F693877FAD7EF09CADB094AE91E1A1597");
    return b;
}

const Bytes& domainG()
{
    static const Bytes b =
        hex("3FB32C9B73134D0B2E77506660EDBD484CA7B18F21EF205407F4793A1A0BA12510DBC15077BE463FFF4FED4AAC0BB555BE3A6C1B"
            "0C6B47B1BC3773BF7E8C6F62901228F8C28CBB18A55AE31341000A650196F931C77A57F2DDF463E5E9EC144B777DE62AAAB8A862"
            "8AC376D282D6ED3864E67982428EBC831D14348F6F2F9193B5045AF2767164E1DFC967C1FB3F2E55A4BD1BFFE83B9C80D052B985"
            "D182EA0ADB2A3B7313D3FE14C8484B1E052588B9B7D2BBD2DF016199ECD06E1557CD0915B3353BBB64E0EC377FD028370DF92B52"
            "C7891428CDC67EB6184B523D1DB246C32F63078490F00EF8D647D148D47954515E2327CFEF98C582664B4C0F6CC41659");
    return b;
}

// The prime order of the subgroup that domainG generates. It bounds the card's private exponent
// and serves as the exponent in the test of the host's value.
const Bytes& domainQ()
{
    static const Bytes b = hex("8CF83642A709A097B447997640129DA299B1A47D1EB3750BA308B0FE64F5FBD3");
    return b;
}

// Uses the clearing variant of free because some of these numbers are the private exponent and the
// shared secret.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn bn(const Bytes& b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// Big-endian with zeros on the left up to `width`, which must be at least the number's own length:
// 5 with width 4 gives 00 00 00 05.
Bytes bnBytes(const BIGNUM* b, size_t width)
{
    Bytes out(width);
    BN_bn2binpad(b, out.data(), static_cast<int>(width));
    return out;
}

// A host value the card takes: 1 < y < p - 1 and y in the subgroup of order q.
bool acceptableHostValue(const Bytes& y)
{
    BnCtx ctx(BN_CTX_new());
    Bn v = bn(y), p = bn(domainP()), q = bn(domainQ()), pMinus1(BN_dup(p.get())), r(BN_new());
    BN_sub_word(pMinus1.get(), 1);
    // Rules out 0, 1 and p - 1, as well as anything not reduced below p, before the costly
    // exponentiation. The values 1 and p - 1 would confine the shared secret to one or two
    // possible results.
    if (BN_cmp(v.get(), BN_value_one()) <= 0 || BN_cmp(v.get(), pMinus1.get()) >= 0) return false;
    // y^q mod p = 1 means that the order of y divides q. As q is prime and y = 1 is already
    // excluded, the order is exactly q.
    return BN_mod_exp(r.get(), v.get(), q.get(), p.get(), ctx.get()) == 1 && BN_is_one(r.get());
}

Bytes sha256(const Bytes& data)
{
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// ---- two-key 3DES secure messaging with the retail MAC ----

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One pass of an OpenSSL cipher without padding; empty on failure.
Bytes cipherRun(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& input, bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // CBC runs in both directions start from this zero vector, so the counter protects a message
    // through its MAC and not through the IV. ECB ignores it.
    const uint8_t iv[8] = {0};
    // EVP_CipherUpdate may write up to one block more than it is given, hence the 8 spare bytes;
    // the resize below cuts to what was really written.
    Bytes out(input.size() + 8);
    int n = 0, m = 0;
    // The key is passed as a bare pointer, so it must hold the 16 bytes that two-key 3DES reads.
    // With padding off, an input that is not a multiple of 8 makes the final call fail, which
    // gives the empty result.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
        return {};
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Adds at least one byte, so the padding can be removed without ambiguity: 5 bytes grow to 8, 8
// bytes to 16, and empty input becomes a full block starting with 80.
Bytes pad(Bytes data)
{
    data.push_back(0x80);
    while (data.size() % 8 != 0) data.push_back(0x00);
    return data;
}

// ISO/IEC 9797-1 padding method 2, strictly: the last 80 with only zeros after it.
std::optional<Bytes> unpad(const Bytes& data)
{
    size_t i = data.size();
    while (i > 0 && data[i - 1] == 0x00) --i;
    // Here i is one past the last non-zero byte. For 41 80 and six zeros, i is 2 and the result is
    // 41; for 80 and seven zeros, i is 1 and the result is empty but valid. Eight or more zeros
    // would be a superfluous block and are refused, as is empty input, which is what a failed
    // decryption yields.
    if (i == 0 || data[i - 1] != 0x80 || data.size() - i >= 8) return std::nullopt;
    return Bytes(data.begin(), data.begin() + static_cast<long>(i - 1));
}

// Keys and send sequence counter of one secure messaging session. Commands and answers share the
// counter: the first command is checked against 2, its answer is MACed with 3, the next command
// uses 4.
struct Session {
    // 16 bytes each, set by answerKeyAgreement; mac() splits kMac into two 8-byte halves.
    Bytes kEnc, kMac;
    uint64_t ssc = 1;

    ~Session()
    {
        wipe(kEnc);
        wipe(kMac);
    }

    Bytes counter(uint64_t value) const
    {
        // Filled from the last byte backwards, which gives big-endian order: 0x0102 becomes 00 00
        // 00 00 00 00 01 02.
        Bytes b(8);
        for (int i = 7; i >= 0; --i, value >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
        return b;
    }

    // MAC algorithm 3 over counter || data (data already padded): single DES (K1 twice) in CBC
    // over all blocks but the last, then the last block through two-key 3DES.
    Bytes mac(uint64_t value, const Bytes& data) const
    {
        const Bytes input = cat({counter(value), data});
        // 3DES encrypts, decrypts and encrypts again; with the same key in both halves the first
        // two steps cancel out and single DES remains.
        const Bytes k1k1 = cat({Bytes(kMac.begin(), kMac.begin() + 8), Bytes(kMac.begin(), kMac.begin() + 8)});
        Bytes chain(8, 0x00);
        // With 16 bytes of data the input is 24 bytes: the first 16 go through CBC and the second
        // cipher block becomes the chaining value. If only the counter block is there, the chain
        // stays zero.
        if (input.size() > 8) {
            const Bytes head(input.begin(), input.end() - 8);
            const Bytes cbc = cipherRun(EVP_des_ede_cbc(), k1k1, head, true);
            // An empty MAC signals the cipher failure; macMatches refuses it by its length.
            if (cbc.size() != head.size()) return {};
            chain.assign(cbc.end() - 8, cbc.end());
        }
        // This is the CBC step for the last block done by hand, so that the ECB call below can
        // apply the full two-key cipher to it.
        for (size_t i = 0; i < 8; ++i) chain[i] ^= input[input.size() - 8 + i];
        return cipherRun(EVP_des_ede_ecb(), kMac, chain, true);
    }

    // Both lengths are checked before the constant-time comparison, so neither a shortened MAC
    // from the host nor a failed computation can match.
    bool macMatches(uint64_t value, const Bytes& data, const Bytes& expected) const
    {
        const Bytes m = mac(value, data);
        return m.size() == 8 && expected.size() == 8 && CRYPTO_memcmp(m.data(), expected.data(), 8) == 0;
    }

    // The plain command of a protected one; nullopt when it does not check. `skipped`:
    // commands the host sent that never reached the channel (scripted faults).
    std::optional<Command> unwrap(const Command& received, unsigned skipped)
    {
        auto objects = parseTlvs(received.data);
        if (!objects || objects->empty()) return std::nullopt;
        const Tlv *cryptogram = nullptr, *le = nullptr, *macObject = nullptr;
        for (const Tlv& t : *objects) {
            // Tags of more than one byte map to 0, which no branch below accepts, so the command
            // is refused.
            const uint8_t tag = t.tag.size() == 1 ? t.tag[0] : 0;
            // The null checks enforce the order cryptogram, Le, MAC with at most one of each.
            // Nothing may follow the MAC, because it would not be covered by it.
            if ((tag == 0x85 || tag == 0x87) && !cryptogram && !le && !macObject)
                cryptogram = &t;
            else if (tag == 0x97 && !le && !macObject)
                le = &t;
            else if (tag == 0x8E && !macObject)
                macObject = &t;
            else
                return std::nullopt;
        }
        if (!macObject) return std::nullopt;
        // The MAC is computed over the class byte with its secure messaging bits set. The four
        // header bytes are padded to a block of their own, for example 0C A4 04 00 80 00 00 00.
        Bytes input = pad({static_cast<uint8_t>(received.cla | 0x0C), received.ins, received.p1, received.p2});
        if (cryptogram) input = cat({input, tlv(cryptogram->tag, cryptogram->value)});
        if (le) input = cat({input, tlv(le->tag, le->value)});
        // A header without objects is already a full block; padding it again would append a block
        // that the host did not MAC.
        if (cryptogram || le) input = pad(input);
        std::optional<uint64_t> used;
        // With ssc at 5 and two skipped commands this tries 6, 7 and 8, stopping at the first
        // match. With `skipped` at 0 only the next value counts.
        for (unsigned k = 0; k <= skipped && !used; ++k)
            if (macMatches(ssc + 1 + k, input, macObject->value)) used = ssc + 1 + k;
        if (!used) return std::nullopt;
        // The counter moves only after a match, so the channel can call again with a larger
        // `skipped` when the first try fails.
        ssc = *used;

        Command plain;
        plain.cla = static_cast<uint8_t>(received.cla & ~0x0C);
        plain.ins = received.ins;
        plain.p1 = received.p1;
        plain.p2 = received.p2;
        if (cryptogram) {
            Bytes enc = cryptogram->value;
            // Object 87 starts with a padding indicator byte, which must be 01 and is not part of
            // the cryptogram. Object 85 has none and is decrypted as it stands.
            if (cryptogram->tag[0] == 0x87) {
                if (enc.empty() || enc[0] != 0x01) return std::nullopt;
                enc.erase(enc.begin());
            }
            if (enc.empty() || enc.size() % 8 != 0) return std::nullopt;
            Bytes padded = cipherRun(EVP_des_ede_cbc(), kEnc, enc, false);
            auto data = unpad(padded);
            wipe(padded);
            if (!data) return std::nullopt;
            plain.data = std::move(*data);
        }
        if (le) {
            size_t n = 0;
            for (uint8_t b : le->value) n = n << 8 | b;
            plain.hasLe = true;
            plain.extended = le->value.size() > 1;
            // Zero stands for the maximum of its form: 00 means 256 and 00 00 means 65536, while
            // 01 00 is a literal 256 in extended form.
            plain.ne = n != 0 ? n : (plain.extended ? 65536 : 256);
        }
        return plain;
    }

    // Needs at least the two status bytes in `answer`; the channel checks this before calling. The
    // real status travels in object 99 under the MAC, while the bare status outside is a constant
    // 90 00. An answer without data gets no object 87.
    Bytes wrap(const Bytes& answer)
    {
        const Bytes data(answer.begin(), answer.end() - 2);
        Bytes objects;
        if (!data.empty()) {
            Bytes padded = pad(data);
            objects = tlv(0x87, cat({{0x01}, cipherRun(EVP_des_ede_cbc(), kEnc, padded, true)}));
            wipe(padded);
        }
        objects = cat({objects, tlv(0x99, Bytes(answer.end() - 2, answer.end()))});
        // Must come before the MAC, as the answer uses the counter value after the one its command
        // was checked with.
        ++ssc;
        return cat({objects, tlv(0x8E, mac(ssc, pad(objects))), {0x90, 0x00}});
    }
};

// ---- the card's files ----

// Compact rules as pairs (access mode, condition), under 8C and 9C of an A1 template.
Bytes securityAttributes(const Bytes& pairs)
{
    // The same list goes under both tags, so createFile can recover the rules from 8C alone.
    return tlv(0xA1, cat({tlv(0x8C, pairs), tlv(0x9C, pairs)}));
}

const Bytes kReadAlways = hex("0100");
// Pairs read as 40 13, 40 17, 10 13, 02 13, 02 17, 01 00. In pairRule, delete (40) and update (02)
// are open after the PIN of environment 3 or of 7, and read (01) is free.
const Bytes kDirectoryRules = hex("401340171013021302170100");  // what CREATE FILE (3, 7) writes
const Bytes kPinOnlyRules = hex("4013101302130100");
// Has no pair for mode 40, so the delete rule built from it refuses everyone.
const Bytes kPinFileRules = hex("021302170100");
// Unlike the other lists, this one also ties reading (01) to a verified PIN or PUK.
const Bytes kHistoryRules = hex("0213021701130117");

Bytes tokenInfo(const Config& config)
{
    return tlv(0x30, cat({tlv(0x02, {0x00}), tlv(0x04, config.serial), tlv(0x0C, ascii("Kelvanor")),
                          tlv(0x80, ascii(config.label)), tlv(0x03, {0x06, 0x40})}));
}

// `pinFlags` is the whole content of a DER BIT STRING, so its first byte is the number of unused
// bits and not a flag. The lengths are one-byte INTEGERs and must stay below 80 to read as
// positive.
Bytes aodfEntry(const std::string& label, uint8_t authId, const Bytes& pinFlags, uint8_t minLength, uint8_t maxLength,
                uint8_t reference)
{
    const Bytes common = tlv(0x30, cat({tlv(0x0C, ascii(label)), tlv(0x03, {0x07, 0x80})}));
    const Bytes auth = tlv(0x30, tlv(0x04, {authId}));
    const Bytes attributes =
        tlv(0x30, cat({tlv(0x03, pinFlags), tlv(0x0A, {0x01}), tlv(0x02, {minLength}), tlv(0x02, {maxLength}),
                       tlv(0x80, {reference}), tlv(0x18, ascii("20240101120000Z")), tlv(0x30, tlv(0x04, {}))}));
    return tlv(0x30, cat({common, auth, tlv(0xA1, attributes)}));
}

// 03 48 is a BIT STRING with three unused bits and bits 1 and 4 set, counted from the top; 01 4A
// has one unused bit and adds bit 6.
Bytes aodf()
{
    // PinFlags: local and initialized; the PUK also unblockingPin.
    return cat({aodfEntry("Card PIN", 0x01, {0x03, 0x48}, 4, 8, PIN_REF),
                aodfEntry("Card PUK", 0x02, {0x01, 0x4A}, 8, 8, PUK_REF)});
}

// Each value becomes a one-byte INTEGER, so it must fit in a byte and, to read as positive in DER,
// stay at 127 or less. The values 0 and 3 give 02 01 00 02 01 03.
Bytes integers(std::initializer_list<unsigned> values)
{
    Bytes out;
    for (unsigned v : values) out = cat({out, tlv(0x02, {static_cast<uint8_t>(v)})});
    return out;
}

// State list: 0, max tries, 0, transport marker, 0; rule list position 10: history depth.
Bytes pinComplexity(const Config& config)
{
    auto element = [](uint8_t tag, unsigned tries, bool transport, unsigned minLength, unsigned maxLength,
                      unsigned depth) {
        // The fourth INTEGER, index 3, is the one that SarvCard::activated reads back, so its
        // position must not change.
        return tlv(tag, cat({integers({0, tries, 0, transport ? 1u : 0u, 0}),
                             tlv(0x30, integers({minLength, maxLength, 0, 0, 0, 0, 0, 0, 0, 0, depth}))}));
    };
    // The PIN's marker is 1 while the card is not activated; the PUK's stays 0 whatever the
    // configuration says.
    return tlv(0x30,
               cat({element(0xA4, static_cast<unsigned>(config.pinTries), !config.activated, 4, 8, config.historyDepth),
                    element(0xA5, static_cast<unsigned>(config.pukTries), false, 8, 8, 0)}));
}

Bytes pinHistory(const Config& config)
{
    // Six header bytes followed by one zeroed digest per slot, so two slots give 6 + 2 *
    // HISTORY_DIGEST_LENGTH bytes. The number of slots shows only in the length.
    return cat({{0x01, HISTORY_DIGEST_LENGTH, 0x00, 0x00, 0x00, 0x00},
                Bytes(size_t{HISTORY_DIGEST_LENGTH} * config.historySlots, 0x00)});
}

// The public-key directory entry of the domain parameters, as the card is personalised.
Bytes domainParametersEntry()
{
    const Bytes name = ascii("Generic Domain Parameters");
    const Bytes common = tlv(0x30, cat({tlv(0x0C, name), tlv(0x03, {0x05, 0x00}), tlv(0x02, {0x01})}));
    // DH_REF appears here as the key reference and again in the path below. It has to agree with
    // what domainValue and mseKeyAgreement accept, or a host that follows the directory is turned
    // away.
    const Bytes key =
        tlv(0x30, cat({tlv(0x04, name), tlv(0x03, {0x06, 0x00, 0x00}), tlv(0x03, {0x03, 0x00}), tlv(0x02, {DH_REF})}));
    return tlv(0xA1, cat({common, key, tlv(0xA1, tlv(0x30, tlv(0x30, tlv(0x04, {0x00, DH_REF}))))}));
}

// Fills up with zeros, but also cuts off content longer than `size`, so the sizes given in the
// constructor must leave room for their content.
Bytes padTo(Bytes data, size_t size)
{
    data.resize(size, 0x00);
    return data;
}

}  // namespace

const Bytes& applicationAid()
{
    static const Bytes b = hex("E828BD080FD25047656E65726963");
    return b;
}

Config configFromText(const std::string& text)
{
    Config config;
    // A number that does not parse makes std::stoul throw, and an unknown key or a prkdf value
    // other than the two accepted ones ends in the throw below, so a mistyped setting does not
    // pass unnoticed. The key `new` is inverted: 1 means not activated.
    forEachSetting(text, "sarv", [&config](const std::string& key, const std::string& value) {
        if (key == "pin")
            config.pin = value;
        else if (key == "puk")
            config.puk = value;
        else if (key == "new")
            config.activated = value != "1";
        else if (key == "history")
            config.historyDepth = static_cast<unsigned>(std::stoul(value));
        else if (key == "slots")
            config.historySlots = static_cast<unsigned>(std::stoul(value));
        else if (key == "prkdf" && (value == "pin-only" || value == "full"))
            config.prkdfPinOnly = value == "pin-only";
        else
            throw std::invalid_argument("sarv: unknown setting '" + key + "=" + value + "'");
    });
    return config;
}

Config configFromEnvironment()
{
    return configFromText(settingsFromEnvironment("KELVANOR_VCARD_SARV"));
}

// ---------------------------------------------------------------------------------------------

struct SarvCard::Impl {
    // Plain pointers that own nothing. The owner holds this Impl, so the back pointer is valid as
    // long as the Impl is.
    VirtualCard* card = nullptr;
    SarvCard* owner = nullptr;
    // Shared with the card, which gets it again on each reset. The channel keeps a raw pointer to
    // this Impl and must not be used after the Impl is gone.
    std::shared_ptr<SecureChannel> channel;
    std::unique_ptr<Session> session;
    ChannelVerdict verdict;  // what the channel made of the command in hand
    ProtectedChain chain;    // protected chain pieces so far, unwrapped
    Bytes hostValue;         // from MSE SET, until the GET DATA that answers it
    Bytes pending;           // plain answer data waiting for GET RESPONSE
    // Object class and reference of the key that the last successful MSE chose; class 0 means that
    // none is chosen.
    std::pair<uint8_t, uint8_t> signKey{0, 0}, decipherKey{0, 0};
    // Counts completed agreements over the life of the object; neither a reset nor the end of a
    // session sets it back.
    int agreements = 0;
    std::vector<Bytes> protectedLog;  // headers of the whole protected commands handled
    unsigned refuseIn = 0;            // the scripted refusal: 0 none, else commands to go
    unsigned refuseCount = 0;         // consecutive commands refused from there
    uint16_t refuseWith = 0;
    uint8_t refuseIns = 0;  // when not 0, only commands of this INS count towards refuseIn
    bool refusing = false;  // the first refusal is made; the rest of the count follows it

    chipdoc::ChipDocHandler& objects() { return *owner->objects_; }

    void endSession()
    {
        session.reset();
        chain.reset();
        hostValue.clear();
        signKey = decipherKey = {0, 0};
        objects().onReset();  // PINs verified and environments set inside the session
    }

    // An environment number that is neither of the two known ones gives false, so an unfamiliar
    // condition never opens anything.
    bool pinOfSeVerified(uint8_t se)
    {
        if (se == PIN_SE) return objects().verified(PIN_REF);
        if (se == PUK_SE) return objects().verified(PUK_REF);
        return false;
    }

    bool pinOrPukVerified() { return objects().verified(PIN_REF) || objects().verified(PUK_REF); }

    // The rule of access mode `mode` in a list of (mode, condition) pairs.
    AccessRule pairRule(const Bytes& pairs, uint8_t mode)
    {
        // The list is captured by value because the rule lives on in the file after the caller's
        // list is gone.
        return [this, pairs, mode](const VirtualCard& c) {
            for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
                if (pairs[i] != mode) continue;
                const uint8_t cond = pairs[i + 1];
                if (cond == 0x00) return true;
                // Pairs with the same mode are alternatives: with 02 13 02 17 an update passes if
                // environment 3 or environment 7 is verified. A condition of the form 1x also
                // needs the card's `sm` flag, so a verified PIN is not enough outside secure
                // messaging.
                if ((cond & 0xF0) == 0x10 && c.hasFlag("sm") && pinOfSeVerified(cond & 0x0F)) return true;
            }
            return false;
        };
    }

    // Sets the attributes a host can read and the rules the card enforces from one list, so the
    // two cannot drift apart. An empty list gives rules that refuse everything.
    void applyRules(File& f, const Bytes& pairs)
    {
        f.securityAttributes = securityAttributes(pairs);
        f.readRule = pairRule(pairs, 0x01);
        f.updateRule = pairRule(pairs, 0x02);
        f.deleteRule = pairRule(pairs, 0x40);
    }

    // ---- key agreement ----

    Bytes mseKeyAgreement(const Command& c)
    {
        // Cleared before any check, so a failed MSE SET cannot leave an earlier host value for the
        // next GET DATA to use.
        hostValue.clear();
        auto list = parseTlvs(c.data);
        if (!list) return answer(SW_WRONG_DATA);
        const Tlv* alg = findTag(*list, {0x80});
        const Tlv* ref = findTag(*list, {0x83});
        const Tlv* value = findTag(*list, {0x91});
        if (!alg || alg->value != Bytes{0x9B} || !value) return answer(SW_WRONG_DATA);
        // The reference is expected with bit 8 set, unlike in domainValue, which compares it with
        // DH_REF as it is.
        if (!ref || ref->value != Bytes{static_cast<uint8_t>(0x80 | DH_REF)}) return answer(SW_DATA_NOT_FOUND);
        if (!acceptableHostValue(value->value)) return answer(SW_WRONG_DATA);
        hostValue = value->value;
        return answer(SW_OK);
    }

    Bytes answerKeyAgreement(const Command& c)
    {
        if (c.data != hex("4D04A6029100")) return answer(SW_DATA_NOT_FOUND);
        if (hostValue.empty()) return answer(SW_CONDITIONS_NOT_SATISFIED);
        BnCtx ctx(BN_CTX_new());
        Bn p = bn(domainP()), g = bn(domainG()), q = bn(domainQ()), x(BN_new()), cardValue(BN_new()), z(BN_new());
        Bn y = bn(hostValue);
        // A host value serves one agreement. Repeating the GET DATA without a new MSE SET is
        // answered with SW_CONDITIONS_NOT_SATISFIED, even if this attempt fails further down.
        hostValue.clear();
        do {
            // Draws from 0 to q - 1; the loop repeats on 0, because that exponent would make the
            // shared secret 1 for any host value.
            if (BN_priv_rand_range(x.get(), q.get()) != 1) return answer(0x6581);
        } while (BN_is_zero(x.get()));
        if (BN_mod_exp(cardValue.get(), g.get(), x.get(), p.get(), ctx.get()) != 1 ||
            BN_mod_exp(z.get(), y.get(), x.get(), p.get(), ctx.get()) != 1)
            return answer(0x6581);
        // Kept at the full 256 bytes of p. If z happened to start with a zero byte and that byte
        // were dropped, host and card would hash different inputs and derive different keys.
        Bytes secret = bnBytes(z.get(), domainP().size());
        auto fresh = std::make_unique<Session>();
        // The two keys differ only by the four-byte number hashed after the secret, 1 for
        // encryption and 2 for the MAC. The first 16 of the 32 digest bytes are used.
        Bytes enc = sha256(cat({secret, {0x00, 0x00, 0x00, 0x01}}));
        Bytes mac = sha256(cat({secret, {0x00, 0x00, 0x00, 0x02}}));
        fresh->kEnc.assign(enc.begin(), enc.begin() + 16);
        fresh->kMac.assign(mac.begin(), mac.begin() + 16);
        wipe(secret);
        wipe(enc);
        wipe(mac);
        // The session is installed only after every step that can fail, so an error above leaves
        // no half-keyed session behind.
        session = std::move(fresh);
        ++agreements;
        return answer(
            tlv(0xA6, tlv(0x91, bnBytes(cardValue.get(), static_cast<size_t>(BN_num_bytes(cardValue.get()))))), SW_OK);
    }

    // GET DATA 4D { 70 { BF A1 ref len A3 02 tt 00 } }: one value of the domain.
    Bytes domainValue(const Command& c)
    {
        auto list = valueOf(c.data, {0x4D});
        auto v = list ? valueOf(*list, {0x70}) : std::nullopt;
        if (!v || v->size() != 8 || (*v)[0] != 0xBF || (*v)[1] != 0xA1) return answer(SW_WRONG_DATA);
        if ((*v)[2] != DH_REF) return answer(SW_DATA_NOT_FOUND);
        if ((*v)[4] != 0xA3 || (*v)[5] != 0x02 || (*v)[7] != 0x00) return answer(SW_WRONG_DATA);
        const uint8_t tag = (*v)[6];
        // For example, tt = 98 answers 70 { BF A1 ref { A3 { 98 p } } }, the same nesting as the
        // request with the value filled in.
        const Bytes* value = tag == 0x97 ? &domainG() : tag == 0x98 ? &domainP() : tag == 0x99 ? &domainQ() : nullptr;
        if (!value) return answer(SW_DATA_NOT_FOUND);
        return answer(tlv(0x70, tlv({0xBF, 0xA1, DH_REF}, tlv(0xA3, tlv(tag, *value)))), SW_OK);
    }

    // A routing test at fixed offsets that assumes one-byte lengths at positions 1 and 3. The size
    // check covers the indexing; domainValue does the real parsing.
    static bool isDomainRequest(const Command& c)
    {
        return c.data.size() >= 7 && c.data[0] == 0x4D && c.data[2] == 0x70 && c.data[4] == 0xBF && c.data[5] == 0xA1;
    }

    // ---- commands ----

    // GET DATA answers that need no session.
    std::optional<Bytes> openGetData(const Command& c)
    {
        // nullopt means that the command is not one of these, and the caller goes on with its own
        // table. The plain and the protected path both ask here first.
        if (c.ins != 0xCB) return std::nullopt;
        if (c.p1 == 0x7F && c.p2 == 0xFF) return answer(owner->config_.serial, SW_OK);
        if (c.p1 != 0x3F || c.p2 != 0xFF) return std::nullopt;
        if (isDomainRequest(c)) return domainValue(c);
        return std::nullopt;
    }

    // Works as a list of what is allowed without a session: whatever does not return from the
    // switch falls through to SW_SECURITY_STATUS. Plain reads still pass through the file rules,
    // where conditions of the form 1x need the `sm` flag.
    Bytes plainCommand(const Command& c)
    {
        if (auto a = openGetData(c)) return *a;
        switch (c.ins) {
            case 0xA4:
            case 0xB0:
            case 0xB1: return card->executeBuiltin(c);
            case 0x22:
                if (c.p1 == 0x41 && c.p2 == 0xA6) return mseKeyAgreement(c);
                break;
            case 0xCB:
                if (c.p1 == 0x3F && c.p2 == 0xFF && !c.data.empty() && c.data[0] == 0x4D && c.data.size() > 2 &&
                    c.data[2] == 0xA6)
                    return answerKeyAgreement(c);
                break;
            case 0x20:  // the PIN state, without a PIN
                if (c.p1 == 0x00 && c.data.empty()) return objectsOrBuiltin(c);
                break;
            default: break;
        }
        return answer(SW_SECURITY_STATUS);
    }

    // The key and PIN object handler gets the first chance; what it does not claim goes to the
    // card's built-in commands.
    Bytes objectsOrBuiltin(const Command& c)
    {
        if (auto a = objects().handle(*card, c)) return *a;
        return card->executeBuiltin(c);
    }

    bool inApplication() const
    {
        File* df = card->currentDF();
        return df && df->fid == APPLICATION_DF && df->name == applicationAid();
    }

    Bytes createFile(const Command& c)
    {
        if (!inApplication()) return answer(SW_CONDITIONS_NOT_SATISFIED);
        if (!pinOrPukVerified()) return answer(SW_SECURITY_STATUS);
        Bytes a = card->executeBuiltin(c);
        File* created = card->currentEF();
        // The rules are replaced only after a successful creation; otherwise the current EF could
        // be an older file, whose rules would be overwritten.
        if (statusWord(a) != SW_OK || !created) return a;
        // The rules of the new file are those its FCP names (8C inside A1).
        auto a1 = valueOf(created->securityAttributes, {0xA1});
        auto pairs = a1 ? valueOf(*a1, {0x8C}) : std::nullopt;
        // A file whose attributes hold no 8C list gets an empty one, which closes it to reading,
        // updating and deleting.
        applyRules(*created, pairs ? *pairs : Bytes{});
        return a;
    }

    // The key object of a private-key reference as the MSE names it (bit 8 set), in the class
    // its algorithm needs.
    std::pair<uint8_t, uint8_t> privateKeyOf(uint8_t alg, uint8_t refByte) const
    {
        // The reference loses its top bit, so 84 names object 4. Algorithm CC looks in class 92,
        // any other in class 90.
        return {alg == 0xCC ? uint8_t{0x92} : uint8_t{0x90}, static_cast<uint8_t>(refByte & 0x7F)};
    }

    // The PIN environment that a key object's rules name (the first Dx condition), else the PIN's.
    uint8_t keyEnvironment(const std::pair<uint8_t, uint8_t>& key)
    {
        auto a1 = valueOf(objects().objectHeader(key.first, key.second), {0xA1});
        auto rules = a1 ? valueOf(*a1, {0x8C}) : std::nullopt;
        // Starts at index 1 to pass over the leading access mode byte. The rules 02 D7 give
        // environment 7.
        if (rules)
            for (size_t i = 1; i < rules->size(); ++i)
                if (((*rules)[i] & 0xF0) == 0xD0) return (*rules)[i] & 0x0F;
        return PIN_SE;
    }

    Bytes mse(const Command& c)
    {
        if (c.p2 == 0xA6) return answer(SW_CONDITIONS_NOT_SATISFIED);  // a key agreement runs plain
        if (c.p2 != 0xB6 && c.p2 != 0xB8) return objectsOrBuiltin(c);
        auto alg = valueOf(c.data, {0x80});
        auto ref = valueOf(c.data, {0x84});
        auto& kept = c.p2 == 0xB6 ? signKey : decipherKey;
        // Forgets the earlier key first, so after a failed MSE a security operation is refused
        // instead of running with the previous key. The new key is kept only once the object
        // handler has accepted the command too.
        kept = {0, 0};
        if (!alg || alg->size() != 1 || !ref || ref->size() != 1 || ((*ref)[0] & 0x80) == 0)
            return answer(SW_WRONG_DATA);
        const auto key = privateKeyOf((*alg)[0], (*ref)[0]);
        if (!objects().hasObject(key.first, key.second)) return answer(SW_DATA_NOT_FOUND);
        Bytes a = objectsOrBuiltin(c);
        if (statusWord(a) == SW_OK) kept = key;
        return a;
    }

    Bytes securityOperation(const Command& c, const std::pair<uint8_t, uint8_t>& key)
    {
        // Class 0 means that no MSE has succeeded in this session for this kind of operation. The
        // PIN is checked next, against the environment the key itself names, before the object
        // handler computes anything.
        if (key.first == 0) return answer(SW_CONDITIONS_NOT_SATISFIED);
        if (!pinOfSeVerified(keyEnvironment(key))) return answer(SW_SECURITY_STATUS);
        return objectsOrBuiltin(c);
    }

    // PUT DATA of an EC public key may carry the point as a DER OCTET STRING under 86
    // (86 L 04 L' 04 X Y); the card keeps the point itself.
    static Command unwrapPoint(Command c)
    {
        // Any departure from the nesting 70 { BF A2 ref { 7F 49 { ... } } } returns the command
        // untouched and leaves the judgement to the object handler.
        auto top = parseTlvs(c.data);
        if (!top || top->size() != 1 || top->front().tag != Bytes{0x70}) return c;
        auto sdo = parseTlvs(top->front().value);
        if (!sdo || sdo->size() != 1) return c;
        const Bytes& tag = sdo->front().tag;
        if (tag.size() != 3 || tag[0] != 0xBF || tag[1] != 0xA2) return c;
        auto pub = parseTlvs(sdo->front().value);
        if (!pub || pub->size() != 1 || pub->front().tag != Bytes({0x7F, 0x49})) return c;
        auto parts = parseTlvs(pub->front().value);
        if (!parts) return c;
        Bytes rebuilt;
        for (const Tlv& t : *parts) {
            Bytes value = t.value;
            // A bare point also starts with 04, so the first byte decides nothing. The value is
            // unwrapped only if all of it is one 04 object whose content starts with 04 again: 04
            // 41 04 X Y, 67 bytes, becomes the 65-byte point 04 X Y.
            if (t.tag == Bytes{0x86} && !value.empty() && value[0] == 0x04) {
                auto inner = parseTlvs(value);
                if (inner && inner->size() == 1 && inner->front().tag == Bytes{0x04} && !inner->front().value.empty() &&
                    inner->front().value[0] == 0x04)
                    value = inner->front().value;
            }
            rebuilt = cat({rebuilt, tlv(t.tag, value)});
        }
        // Encoded anew from the inside out, because a shortened point changes the length of each
        // enclosing object.
        c.data = tlv(0x70, tlv(tag, tlv({0x7F, 0x49}, rebuilt)));
        return c;
    }

    Bytes protectedCommandAnswer(const Command& c)
    {
        if (auto a = openGetData(c)) return *a;
        switch (c.ins) {
            case 0xA4: return card->executeBuiltin(c);
            case 0xE0: return createFile(c);
            case 0x22: return mse(c);
            case 0x2A:
                // Signing and deciphering each have their own selected key, so choosing one by MSE
                // does not disturb the other.
                if (c.p1 == 0x9E && c.p2 == 0x9A) return securityOperation(c, signKey);
                if (c.p1 == 0x80 && c.p2 == 0x86) return securityOperation(c, decipherKey);
                return answer(SW_INCORRECT_P1P2);
            case 0xE1:
                if (c.p1 == 0x81) return answer(SW_CONDITIONS_NOT_SATISFIED);  // PIN objects are personalised
                if (!pinOrPukVerified()) return answer(SW_SECURITY_STATUS);
                return objectsOrBuiltin(c);
            case 0xDB:
            case 0x47:
                if (!pinOrPukVerified()) return answer(SW_SECURITY_STATUS);
                return objectsOrBuiltin(c.ins == 0xDB ? unwrapPoint(c) : c);
            case 0xE5:
                if (c.cla == 0x80 && !pinOrPukVerified()) return answer(SW_SECURITY_STATUS);
                return objectsOrBuiltin(c);
            default: return objectsOrBuiltin(c);
        }
    }
};

namespace {

// Protected commands that the card's fault machinery answered before they reached the channel,
// counted back from the latest exchange: the host counted each of them.
unsigned skippedExchanges(const VirtualCard& card)
{
    // Walks back from the newest exchange and stops at the first that does not fit. An answer
    // wrapped by the channel carries at least objects 99 and 8E, so a bare two-byte status shows
    // that the channel did not wrap it and its counter did not advance for it.
    const std::vector<Exchange> history = card.history();
    unsigned n = 0;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        auto c = Command::parse(it->command);
        if (!c || !arrivesProtected(*c) || c->ins == 0xC0 || it->response.size() > 2) break;
        ++n;
    }
    return n;
}

class SarvChannel : public SecureChannel {
public:
    explicit SarvChannel(SarvCard::Impl* impl) : impl(impl) {}

    // Refusals go to the card's handler through the verdict.
    std::variant<Unwrapped, Bytes> unwrap(VirtualCard& card, const Command& received) override
    {
        // The verdict belongs to one command; left standing, it would apply to the next one.
        impl->verdict.clear();
        if (!arrivesProtected(received)) {
            // GET RESPONSE is spared because it only fetches the rest of an earlier answer. Any
            // other plain command ends the session before it is handled, and the PINs verified
            // inside go with it.
            if (impl->session && received.ins != 0xC0) impl->endSession();
            return Unwrapped{received, false};
        }
        if (!impl->session) return refuse(received);
        // Tries the expected counter first; the exchange history is searched only if that fails.
        auto command = impl->session->unwrap(received, 0);
        if (!command) {
            const unsigned skipped = skippedExchanges(card);
            if (skipped > 0) command = impl->session->unwrap(received, skipped);
        }
        if (!command) return refuse(received);
        // The protected answer carries the data whether or not the plain command had an Le.
        if (!command->hasLe && command->ins != 0xB0 && command->ins != 0xB1) {
            command->hasLe = true;
            command->ne = 65536;
            command->extended = true;
        }
        impl->verdict.protectedCommand = true;
        return Unwrapped{*command, true};
    }

    Bytes wrap(VirtualCard&, const Command&, const Bytes& answer) override
    {
        // After a refusal the session is already gone, so there are no keys to wrap with and the
        // status goes out plain.
        if (!impl->session || answer.size() < 2) return answer;
        return impl->session->wrap(answer);
    }

private:
    // The command is passed on as unprotected, and handle() answers with the status stored in the
    // verdict before it looks at the command itself. The host has to run a new key agreement
    // afterwards.
    Unwrapped refuse(const Command& received)
    {
        impl->endSession();
        impl->verdict.refusal = SW_SM_DATA_INCORRECT;
        return Unwrapped{received, false};
    }

    SarvCard::Impl* impl;
};

}  // namespace

// `config` has been moved into config_ by the time the body runs, so everything below must read
// config_. The channel is created in the body because it needs the finished impl_.
SarvCard::SarvCard(VirtualCard& card, Config config)
    : config_(std::move(config)), objects_(std::make_shared<chipdoc::ChipDocHandler>()), impl_(std::make_unique<Impl>())
{
    impl_->card = &card;
    impl_->owner = this;
    impl_->channel = std::make_shared<SarvChannel>(impl_.get());

    FileSystem& fs = card.fs();
    fs.addDF("3F00/5000", applicationAid());
    auto add = [&](const char* fid, const Bytes& content, const Bytes& rules, size_t size = 0) {
        impl_->applyRules(fs.addEF(std::string("3F00/5000/") + fid, content, size), rules);
    };
    add("5031", {}, kReadAlways);
    add("5032", tokenInfo(config_), kReadAlways);
    add("7001", aodf(), kReadAlways);
    // The one file whose rules depend on the configuration: with prkdfPinOnly set, a verified PUK
    // no longer opens updating or deletion.
    add("7002", padTo({}, 2000), config_.prkdfPinOnly ? kPinOnlyRules : kDirectoryRules);
    add("7004", padTo(domainParametersEntry(), 1500), kDirectoryRules);
    add("7005", padTo({}, 3000), kDirectoryRules);
    add("7006", padTo({}, 1500), kDirectoryRules);
    add("DC00", pinComplexity(config_), kPinFileRules);
    add("DC01", pinHistory(config_), kHistoryRules);

    constexpr uint8_t NOBODY = 0xFF;  // no PIN may reset the PUK
    objects_->addPin(PUK_REF, config_.puk, config_.pukTries, NOBODY, 8, 8);
    objects_->addPin(PIN_REF, config_.pin, config_.pinTries, PUK_REF, 4, 8);
}

SarvCard::~SarvCard() = default;

std::optional<Bytes> SarvCard::handle(VirtualCard& card, const Command& received)
{
    Impl& s = *impl_;
    // Must come first, so that a command the channel refused is neither executed nor logged.
    if (auto refused = s.verdict.take(card)) return *refused;

    // Answer data of plain commands sent without Le (the key agreement's GET DATA).
    if (received.ins == 0xC0 && !s.verdict.protectedCommand && !s.pending.empty()) {
        if (received.p1 != 0x00 || received.p2 != 0x00) return answer(SW_INCORRECT_P1P2);
        // Without Le the whole remainder is sent.
        const size_t n = std::min(s.pending.size(), received.hasLe ? received.ne : s.pending.size());
        Bytes part(s.pending.begin(), s.pending.begin() + static_cast<long>(n));
        s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<long>(n));
        if (s.pending.empty()) return answer(part, SW_OK);
        // The low byte tells how much is left, with 00 for more than 255. With 300 bytes waiting
        // and an Le of 256, 44 remain and the status is 612C.
        return answer(part, static_cast<uint16_t>(0x6100 | (s.pending.size() > 255 ? 0 : s.pending.size())));
    }
    // Any other command gives up what was left of the previous answer.
    s.pending.clear();

    if (!s.verdict.protectedCommand) {
        // A plain command in the middle of a protected chain discards the pieces collected so far.
        s.chain.reset();
        Bytes a = s.plainCommand(received);
        // Data the host did not ask for with an Le is held back and announced. The key agreement's
        // answer of about 264 bytes is over 255, so it is announced as 6100.
        if (a.size() > 2 && !received.hasLe) {
            s.pending.assign(a.begin(), a.end() - 2);
            return answer(static_cast<uint16_t>(0x6100 | (s.pending.size() > 255 ? 0 : s.pending.size())));
        }
        return a;
    }

    // Protected chains arrive piece by piece (each piece has its own MAC); join them here.
    auto whole = s.chain.add(received);
    // Bytes here are the chain's own reply to a piece; a Command comes out once nothing more is to
    // follow.
    if (const Bytes* a = std::get_if<Bytes>(&whole)) return *a;
    const Command& command = std::get<Command>(whole);
    // Logged before the scripted refusal, so a refused command appears in the log as well.
    s.protectedLog.push_back({command.cla, command.ins, command.p1, command.p2});
    // The INS filter decides when the first refusal falls. Once refusing has begun, any protected
    // command uses up the remaining count.
    const bool counts = s.refuseIns == 0 || s.refusing || command.ins == s.refuseIns;
    // With refuseIn 3 and refuseCount 2, the first two commands pass and take refuseIn to 1, the
    // third and fourth are refused, and the fifth passes again. The session stays open throughout.
    if (s.refuseIn > 1) {
        if (counts) --s.refuseIn;
    } else if (s.refuseIn == 1 && s.refuseCount > 0 && counts) {
        s.refusing = true;
        if (--s.refuseCount == 0) {
            s.refuseIn = 0;
            s.refusing = false;
        }
        return answer(s.refuseWith);
    }
    return s.protectedCommandAnswer(command);
}

// `n` counts from 1, so 1 refuses the next protected command and 0 switches the script off. A new
// call replaces a script that is still running.
void SarvCard::refuseProtected(unsigned n, uint16_t sw, unsigned count, uint8_t ins)
{
    auto guard = impl_->card->lock();
    impl_->refuseIn = n;
    impl_->refuseCount = count;
    impl_->refuseWith = sw;
    impl_->refuseIns = ins;
    impl_->refusing = false;
}

std::vector<Bytes> SarvCard::protectedCommands() const
{
    auto guard = impl_->card->lock();
    return impl_->protectedLog;
}

void SarvCard::clearProtectedCommands()
{
    auto guard = impl_->card->lock();
    impl_->protectedLog.clear();
}

// Returns the card to a state without a session, but keeps the protected command log, the
// agreement count and a pending scripted refusal, so a test can set these up across a reset.
void SarvCard::onReset()
{
    Impl& s = *impl_;
    s.endSession();
    s.verdict.clear();
    s.pending.clear();
    // The card drops its channel on every reset; the Sarv channel stays, it decides what a
    // command without a session means.
    s.card->setSecureChannel(s.channel);
}

bool SarvCard::takesChainPieces(const Command& piece) const
{
    return arrivesProtected(piece);
}

bool SarvCard::sessionOpen() const
{
    return impl_->session != nullptr;
}

int SarvCard::keyAgreements() const
{
    return impl_->agreements;
}

// Reads the marker from the file and not from config_, so a change written to DC00 during the test
// is seen. A missing file or content that does not parse counts as not activated.
bool SarvCard::activated() const
{
    auto guard = impl_->card->lock();
    File* f = impl_->card->fs().find("3F00/5000/DC00");
    auto top = f ? valueOf(f->data, {0x30}) : std::nullopt;
    auto element = top ? parseTlvs(*top) : std::nullopt;
    const Tlv* pin = element ? findTag(*element, {0xA4}) : nullptr;
    auto items = pin ? parseTlvs(pin->value) : std::nullopt;
    if (!items) return false;
    std::vector<Bytes> states;
    // Only INTEGERs are collected, which leaves out the rule list that follows them. The fourth is
    // the transport marker: 00 means activated, 01 not.
    for (const Tlv& t : *items)
        if (t.tag == Bytes{0x02}) states.push_back(t.value);
    return states.size() > 3 && states[3] == Bytes{0x00};
}

std::shared_ptr<SarvCard> install(VirtualCard& card, const Config& config)
{
    // Checked before anything is added, so a card of another model is left as it was.
    if (card.model() != "KELVANOR_SARV")
        throw std::invalid_argument("the sarv extension plays KELVANOR_SARV, not " + card.model());
    auto guard = card.lock();
    auto sarv = std::make_shared<SarvCard>(card, config);
    card.addHandler(sarv);
    // Set here as well as in onReset, so secure messaging works without waiting for a first reset.
    card.setSecureChannel(sarv->impl_->channel);
    return sarv;
}

namespace {
// Ties the name `sarv` to an install configured from the environment. The environment is read when
// the callback runs, not when the registrar is constructed.
const ExtensionRegistrar registrar("sarv", [](VirtualCard& card) { install(card, configFromEnvironment()); });
}

}  // namespace vcard::sarv
