/*
 * Emulates a smart card chip that keeps PINs and RSA/EC key objects in memory and answers APDUs
 * with OpenSSL doing the arithmetic. handle() takes a command, serves leftover answer data or
 * passes it to dispatch(), which picks a State method by class, instruction and parameters. Those
 * methods share the PIN map, the key map, the verified set and two security environments. A
 * private key operation needs a key with material, a matching MSE that fills the environment, and
 * a verified PIN, before sign or decipher runs. A reset clears the session part but leaves PINs
 * and keys in place.
 */
#include "chipdoc.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <set>
#include <utility>

namespace vcard::chipdoc {

namespace {

// Answered once a PIN's counter stands at zero; from then on only resetCounter or addPin brings it
// back.
constexpr uint16_t SW_BLOCKED = 0x6983;

// ---- BER-TLV with the standard tag rule (multi-byte tags continue while b8 is set) ----

struct Node {
    // Both fields own copies of their bytes, so a node stays valid after the buffer it was parsed
    // from is gone.
    Bytes tag;
    Bytes value;
};

// Parses one level only; nested templates are parsed again through children(). Empty input gives
// an empty list, while truncated or unsupported encoding gives nullopt, so callers can tell the
// two apart.
std::optional<std::vector<Node>> parse(const Bytes& data)
{
    std::vector<Node> out;
    size_t pos = 0;
    while (pos < data.size()) {
        Node n;
        n.tag.push_back(data[pos++]);
        // Low five bits all set mean more tag bytes follow. 7F 49 stops at 49 because its top bit
        // is clear; BF 90 01 goes on past 90 and ends at 01, which makes key object tags three
        // bytes long.
        if ((n.tag[0] & 0x1F) == 0x1F) {
            do {
                if (pos >= data.size()) return std::nullopt;
                n.tag.push_back(data[pos]);
            } while (data[pos++] & 0x80);
        }
        if (pos >= data.size()) return std::nullopt;
        size_t len = data[pos++];
        // 80 is the indefinite form and is refused, as are lengths that need more than four bytes.
        if (len == 0x80 || len > 0x84) return std::nullopt;
        // Long form: the low seven bits count the length bytes, which follow big-endian. 82 01 00
        // has two of them and gives 256.
        if (len > 0x80) {
            const size_t count = len & 0x7F;
            if (pos + count > data.size()) return std::nullopt;
            len = 0;
            for (size_t i = 0; i < count; ++i) len = (len << 8) | data[pos++];
        }
        // Compared by subtraction because pos never exceeds data.size() here, so nothing can wrap,
        // whereas pos + len could on a narrow size_t.
        if (len > data.size() - pos) return std::nullopt;
        n.value.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                       data.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
        out.push_back(std::move(n));
    }
    return out;
}

// Returns the first match when a tag is repeated. The pointer goes into the given vector, so
// callers keep that vector alive while they use it.
const Node* find(const std::vector<Node>& nodes, const Bytes& tag)
{
    for (const Node& n : nodes)
        if (n.tag == tag) return &n;
    return nullptr;
}

// The single child list of a constructed value, or nullopt.
std::optional<std::vector<Node>> children(const Node* n)
{
    if (n == nullptr) return std::nullopt;
    return parse(n->value);
}

Bytes enc(const Bytes& tag, const Bytes& value)
{
    return vcard::tlv(tag, value);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- OpenSSL helpers ----

struct BnDeleter {
    // Clears the number before freeing it, since the same deleter serves private scalars and
    // primes.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Bn bn(const Bytes& b)
{
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// Big-endian bytes, padded on the left to width, or of minimal length when width is 0. Zero has no
// significant bytes and comes out as a single 00 rather than an empty buffer, which elsewhere
// means an absent component.
Bytes bnBytes(const BIGNUM* b, size_t width = 0)
{
    const size_t n = width != 0 ? width : static_cast<size_t>(BN_num_bytes(b));
    Bytes out(n == 0 ? 1 : n);
    BN_bn2binpad(b, out.data(), static_cast<int>(out.size()));
    return out;
}

Bytes pkeyBn(EVP_PKEY* key, const char* name)
{
    // Must start as null: OpenSSL then allocates the number and leaves freeing it to this
    // function. A parameter the key lacks gives an empty result.
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return {};
    Bytes out = bnBytes(b);
    BN_clear_free(b);
    return out;
}

struct Curve {
    int nid;
    const char* name;
};
// The only curves a key object can use. curveByPrime returns the first row with a matching prime,
// so two rows must not share a field prime; a twisted Brainpool curve next to its r1 form would.
const Curve kCurves[] = {
    {NID_secp224r1, "secp224r1"},
    {NID_X9_62_prime256v1, "prime256v1"},
    {NID_secp384r1, "secp384r1"},
    {NID_secp521r1, "secp521r1"},
    {NID_brainpoolP224r1, "brainpoolP224r1"},
    {NID_brainpoolP256r1, "brainpoolP256r1"},
    {NID_brainpoolP320r1, "brainpoolP320r1"},
    {NID_brainpoolP384r1, "brainpoolP384r1"},
    {NID_brainpoolP512r1, "brainpoolP512r1"},
};

struct GroupDeleter {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using Group = std::unique_ptr<EC_GROUP, GroupDeleter>;

// Rounds the field size up to whole bytes: 256 bits give 32, 521 bits give (521 + 7) / 8 = 66.
size_t fieldLength(const EC_GROUP* g)
{
    return (static_cast<size_t>(EC_GROUP_get_degree(g)) + 7) / 8;
}

Bytes groupPrime(const EC_GROUP* g)
{
    Bn p(BN_new()), a(BN_new()), b(BN_new());
    EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), nullptr);
    return bnBytes(p.get(), fieldLength(g));
}

// Recognises a curve by its field prime alone. The comparison is bytewise against the prime at
// full field length, so a prime sent with an extra leading zero byte finds nothing and gives
// nullptr.
const Curve* curveByPrime(const Bytes& prime)
{
    for (const Curve& c : kCurves) {
        Group g(EC_GROUP_new_by_curve_name(c.nid));
        if (g && groupPrime(g.get()) == prime) return &c;
    }
    return nullptr;
}

// Public point of a private scalar, uncompressed.
Bytes publicPoint(const Curve& c, const Bytes& scalar)
{
    Group g(EC_GROUP_new_by_curve_name(c.nid));
    Bn d = bn(scalar);
    EC_POINT* pt = EC_POINT_new(g.get());
    Bytes out;
    // The scalar goes in the generator position and the other point is null, so this computes
    // scalar times G. On failure the result stays empty, which loadComponents turns into an error.
    if (pt != nullptr && EC_POINT_mul(g.get(), pt, d.get(), nullptr, nullptr, nullptr) == 1) {
        // One format byte and two coordinates, so 65 bytes on a 256-bit curve.
        out.resize(1 + 2 * fieldLength(g.get()));
        EC_POINT_point2oct(g.get(), pt, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    }
    EC_POINT_free(pt);
    return out;
}

// Takes over bld and frees it on success and failure alike, so callers must not touch it
// afterwards. If a step fails, key stays null and the returned pointer is empty.
Pkey fromParams(const char* type, int selection, OSSL_PARAM_BLD* bld)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx != nullptr && params != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, selection, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(key);
}

// Builds a key pair when scalar is given and a public key otherwise. The point is needed in both
// cases, which is why private EC objects store it beside the scalar.
Pkey ecKey(const Curve& c, const Bytes& point, const Bytes* scalar)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c.name, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    // Declared outside the if because the builder keeps only a reference to the number until
    // fromParams converts it; a narrower scope would leave it dangling.
    Bn d;
    if (scalar != nullptr) {
        d = bn(*scalar);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    }
    return fromParams("EC", scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld);
}

Pkey rsaPublic(const Bytes& n, const Bytes& e)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Bn bn_n = bn(n), bn_e = bn(e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get());
    return fromParams("RSA", EVP_PKEY_PUBLIC_KEY, bld);
}

// Encodes the public half as SubjectPublicKeyInfo. A null key gives an empty result, so callers
// can pass on a failed import without testing it first.
Bytes der(EVP_PKEY* key)
{
    if (key == nullptr) return {};
    // A null output pointer makes OpenSSL allocate the buffer, which must go back through
    // OPENSSL_free.
    unsigned char* out = nullptr;
    const int len = i2d_PUBKEY(key, &out);
    if (len <= 0) return {};
    Bytes r(out, out + len);
    OPENSSL_free(out);
    return r;
}

// DigestInfo prefixes of the hashes a signature may carry (PKCS#1 v1.5).
bool isDigestInfo(const Bytes& data)
{
    static const std::vector<std::pair<Bytes, size_t>> prefixes = {
        {vcard::hex("3021300906052B0E03021A05000414"), 20},
        {vcard::hex("302D300D06096086480165030402040500041C"), 28},
        {vcard::hex("3031300D060960864801650304020105000420"), 32},
        {vcard::hex("3041300D060960864801650304020205000430"), 48},
        {vcard::hex("3051300D060960864801650304020305000440"), 64},
    };
    // The total length must fit exactly: the third entry has 19 prefix bytes and a 32-byte hash,
    // so only 51 bytes pass. Testing the size first also keeps std::equal from reading beyond the
    // data.
    for (const auto& p : prefixes)
        if (data.size() == p.first.size() + p.second && std::equal(p.first.begin(), p.first.end(), data.begin()))
            return true;
    return false;
}

void wipeBytes(Bytes& b)
{
    // clear() alone would leave the old bytes in the vector's buffer, so they are overwritten
    // first.
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

}  // namespace

// Everything the emulated card remembers, with one method per command. The methods return a
// complete answer including the status word and do their checks before changing stored objects.
struct ChipDocHandler::State {
    struct Pin {
        Bytes value;
        int maxTries = 3;
        int tries = 3;
        size_t minLength = 4, maxLength = 12;
        // Reference whose verification permits resetting this PIN; 0 accepts any verified
        // reference other than the PIN itself.
        uint8_t resetBy = 0;
    };
    // One private or public key object. The rsa flag decides which of the component fields mean
    // anything; an empty field is a component not loaded yet.
    struct Key {
        bool rsa = true;
        // For RSA the modulus length in bytes, from which generate derives the bit count. EC
        // generation goes by the curve instead.
        size_t sizeBytes = 0;
        // Points into the static kCurves table, so copies of a Key can share it and nobody frees
        // it.
        const Curve* curve = nullptr;
        Bytes header;  // A0 content as created
        // RSA: n, e, p, q, dp, dq, qinv; EC: point, scalar.
        Bytes n, e, p, q, dp, dq, qinv, point, scalar;
        // False for an object that was created with a header, or a header and a curve, but has no
        // key material yet.
        bool usable() const { return rsa ? (!p.empty() || !n.empty()) : (!scalar.empty() || !point.empty()); }
        // Wipes the secret components but not n, e or point. Declaring a destructor also
        // suppresses the implicit move operations, so std::move on a Key makes a full copy, and
        // source and copy each wipe their own bytes.
        ~Key()
        {
            for (Bytes* b : {&p, &q, &dp, &dq, &qinv, &scalar}) wipeBytes(*b);
        }
    };
    struct Environment {
        bool set = false;
        uint8_t tmpl = 0;
        uint8_t alg = 0;
        uint8_t keyRef = 0;
    };

    std::map<uint8_t, Pin> pins;
    // Private objects use class 90 for RSA and 92 for EC, public ones A0 and A2. The two halves of
    // a pair are separate entries with the same reference.
    std::map<std::pair<uint8_t, uint8_t>, Key> keys;  // (class byte, reference)
    // PIN references verified in this session. sign, decipher and resetCounter read it, and
    // check() is what adds to it.
    std::set<uint8_t> verified;
    Environment signEnv, decipherEnv;
    Bytes pending;  // answer data waiting for GET RESPONSE
    Bytes serial = vcard::hex("4B56000000000001");

    // Forgets what a reset must end. Try counters are left alone, so a reset does not give back
    // attempts.
    void clearSession()
    {
        pending.clear();
        verified.clear();
        signEnv = Environment{};
        decipherEnv = Environment{};
    }

    // ---- PIN commands ----

    Bytes triesAnswer(const Pin& pin) const { return answer(static_cast<uint16_t>(0x63C0 | (pin.tries & 0x0F))); }

    // P1 FF withdraws a verification. With P1 00, empty data only asks for the state: 9000 if
    // already verified, otherwise 63Cx with the tries left, such as 63C3 for three, at no cost to
    // the counter.
    Bytes verify(const Command& c)
    {
        const auto it = pins.find(c.p2);
        if (c.p1 == 0xFF) {
            if (it == pins.end()) return answer(SW_DATA_NOT_FOUND);
            verified.erase(c.p2);
            return answer(SW_OK);
        }
        if (c.p1 != 0x00) return answer(SW_INCORRECT_P1P2);
        if (it == pins.end()) return answer(SW_DATA_NOT_FOUND);
        Pin& pin = it->second;
        // Comes before the status query and the comparison, so a blocked PIN answers 6983 even to
        // the right value.
        if (pin.tries == 0) return answer(SW_BLOCKED);
        if (c.data.empty()) return verified.count(c.p2) ? answer(SW_OK) : triesAnswer(pin);
        return check(c.p2, pin, c.data);
    }

    // Shared by verify and change, and the place where attempts are counted. Callers must have
    // refused a counter of zero already, or the decrement would take it negative.
    Bytes check(uint8_t ref, Pin& pin, const Bytes& presented)
    {
        // The length test keeps the comparison within both buffers. A value of the wrong length
        // counts as a failed try like any other, and CRYPTO_memcmp takes the same time wherever
        // the first difference lies.
        const bool match = presented.size() == pin.value.size() &&
                           CRYPTO_memcmp(presented.data(), pin.value.data(), presented.size()) == 0;
        if (!match) {
            // A wrong value also cancels an earlier successful verification of the same reference.
            verified.erase(ref);
            --pin.tries;
            return triesAnswer(pin);
        }
        pin.tries = pin.maxTries;
        verified.insert(ref);
        return answer(SW_OK);
    }

    // The data is the old PIN followed directly by the new one, without a separator, so the stored
    // PIN's length decides the split. With a 4-byte PIN stored, 10 bytes of data mean 4 old and 6
    // new. Success also leaves the reference verified, through check().
    Bytes change(const Command& c)
    {
        if (c.p1 != 0x00) return answer(SW_INCORRECT_P1P2);
        const auto it = pins.find(c.p2);
        if (it == pins.end()) return answer(SW_DATA_NOT_FOUND);
        Pin& pin = it->second;
        if (pin.tries == 0) return answer(SW_BLOCKED);
        if (c.data.size() <= pin.value.size()) return answer(SW_WRONG_LENGTH);
        const Bytes old(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(pin.value.size()));
        Bytes fresh(c.data.begin() + static_cast<std::ptrdiff_t>(pin.value.size()), c.data.end());
        // Tested before the old PIN is checked, so a new PIN of unacceptable length costs no try.
        if (fresh.size() < pin.minLength || fresh.size() > pin.maxLength) return answer(SW_WRONG_DATA);
        Bytes result = check(c.p2, pin, old);
        if (statusWord(result) == SW_OK) pin.value = fresh;
        return result;
    }

    // P1 02 sets a new value and refills the counter; P1 03 refills the counter only and must
    // carry no data. Neither marks the PIN as verified.
    Bytes resetCounter(const Command& c)
    {
        if (c.p1 != 0x02 && c.p1 != 0x03) return answer(SW_INCORRECT_P1P2);
        const auto it = pins.find(c.p2);
        if (it == pins.end()) return answer(SW_DATA_NOT_FOUND);
        Pin& pin = it->second;
        bool allowed = false;
        // The PIN being reset cannot authorise itself. With resetBy set to one reference only that
        // one counts; with 0 any other verified reference does.
        for (uint8_t ref : verified)
            if (ref != c.p2 && (pin.resetBy == 0 || pin.resetBy == ref)) allowed = true;
        if (!allowed) return answer(SW_SECURITY_STATUS);
        if (c.p1 == 0x02) {
            if (c.data.size() < pin.minLength || c.data.size() > pin.maxLength) return answer(SW_WRONG_DATA);
            pin.value = c.data;
        } else if (!c.data.empty()) {
            return answer(SW_WRONG_LENGTH);
        }
        pin.tries = pin.maxTries;
        return answer(SW_OK);
    }

    // Expects 70 { A0 { 9A tries } 7F41 { 80 max length, 81 min length, 82 value } } and refuses a
    // reference already in use. Nothing is stored until the whole template has been read.
    Bytes createPin(const Command& c)
    {
        if (pins.count(c.p2)) return answer(SW_FILE_EXISTS);
        const auto top = parse(c.data);
        if (!top) return answer(SW_WRONG_DATA);
        const auto object = children(find(*top, {0x70}));
        if (!object) return answer(SW_WRONG_DATA);
        const auto header = children(find(*object, {0xA0}));
        const auto pinData = children(find(*object, {0x7F, 0x41}));
        if (!header || !pinData) return answer(SW_WRONG_DATA);
        const Node* tries = find(*header, {0x9A});
        const Node* maxLen = find(*pinData, {0x80});
        const Node* minLen = find(*pinData, {0x81});
        const Node* value = find(*pinData, {0x82});
        if (!tries || tries->value.size() != 1 || !maxLen || maxLen->value.size() != 1 || !minLen ||
            minLen->value.size() != 1 || !value)
            return answer(SW_WRONG_DATA);
        Pin pin;
        pin.value = value->value;
        // The counter starts full. resetBy keeps its default of 0, so any other verified reference
        // can reset a PIN created this way.
        pin.maxTries = pin.tries = tries->value[0];
        pin.minLength = minLen->value[0];
        pin.maxLength = maxLen->value[0];
        pins[c.p2] = pin;
        return answer(SW_OK);
    }

    // ---- key objects ----

    // Reads key components of a 7F48 / 7F49 template into the object. `partial`: a PUT DATA
    // into an RSA private object may carry its CRT components one at a time.
    uint16_t loadComponents(Key& key, bool priv, const std::vector<Node>& parts, bool partial = false)
    {
        // Shared by createKey and putData. Missing material is accepted in several places, because
        // an object may be created empty and filled later by PUT DATA or generate.
        if (key.rsa) {
            if (priv) {
                const Node* cp[5] = {find(parts, {0x92}), find(parts, {0x93}), find(parts, {0x94}), find(parts, {0x95}),
                                     find(parts, {0x96})};
                // Pairs with cp by index: 92 is p, 93 q, 94 qinv, 95 dp and 96 dq. Changing the
                // order of one array without the other would store components in the wrong fields.
                Bytes* target[5] = {&key.p, &key.q, &key.qinv, &key.dp, &key.dq};
                bool any = false, all = true;
                for (const Node* n : cp) {
                    any = any || (n && !n->value.empty());
                    all = all && (n && !n->value.empty());
                }
                if (!any) return SW_OK;
                // On creation the five components come together or not at all; PUT DATA may bring
                // a subset, and the fields it omits keep their values.
                if (!all && !partial) return SW_WRONG_DATA;
                for (size_t i = 0; i < 5; ++i)
                    if (cp[i] && !cp[i]->value.empty()) *target[i] = cp[i]->value;
                if (key.p.empty() || key.q.empty()) return SW_OK;
                // The private template has no modulus, so it is derived as p times q once both are
                // there. Its length later fixes the input size that sign and decipher accept.
                Bn p = bn(key.p), q = bn(key.q), n(BN_new());
                BN_CTX* ctx = BN_CTX_new();
                BN_mul(n.get(), p.get(), q.get(), ctx);
                BN_CTX_free(ctx);
                key.n = bnBytes(n.get());
            } else {
                const Node* n = find(parts, {0x81});
                const Node* e = find(parts, {0x82});
                // Modulus and exponent come as a pair; having neither leaves the object as it is,
                // having just one is an error.
                if (!n && !e) return SW_OK;
                if (!n || !e || n->value.empty() || e->value.empty()) return SW_WRONG_DATA;
                key.n = n->value;
                key.e = e->value;
            }
            return SW_OK;
        }
        // The prime selects the curve. It may be left out when the object already has one, as in a
        // later PUT DATA, but an object without any curve is refused below.
        const Node* prime = find(parts, {0x81});
        if (prime) {
            key.curve = curveByPrime(prime->value);
            if (!key.curve) return SW_WRONG_DATA;
        }
        if (!key.curve) return SW_WRONG_DATA;
        Group g(EC_GROUP_new_by_curve_name(key.curve->nid));
        const size_t flen = fieldLength(g.get());
        if (priv) {
            const Node* d = find(parts, {0x90});
            if (d && !d->value.empty()) {
                Bn s = bn(d->value);
                if (BN_is_zero(s.get())) {
                    key.scalar.clear();  // an all-zero value leaves the object empty
                } else {
                    // The raw length is what counts, leading zeros included. Shorter values are
                    // padded to the field length, so a stored scalar has a fixed width.
                    if (d->value.size() > flen) return SW_WRONG_DATA;
                    key.scalar = bnBytes(s.get(), flen);
                    // The template brings no public point, so it is computed here for ecKey to use
                    // when signing.
                    key.point = publicPoint(*key.curve, key.scalar);
                    if (key.point.empty()) return SW_WRONG_DATA;
                }
            }
        } else {
            const Node* pt = find(parts, {0x86});
            if (pt) {
                // Accepts only the uncompressed form, 04 and two full coordinates. Building a key
                // from it lets OpenSSL reject bytes that are not a point on the curve.
                if (pt->value.size() != 1 + 2 * flen || pt->value[0] != 0x04 || !ecKey(*key.curve, pt->value, nullptr))
                    return SW_WRONG_DATA;
                key.point = pt->value;
            }
        }
        return SW_OK;
    }

    // P1 is the class and P2 the reference. Reads 70 { A0 header, 7F48 or 7F49 components } and
    // adds the object to the map only when everything has been accepted.
    Bytes createKey(const Command& c)
    {
        const uint8_t cls = c.p1;
        const bool priv = cls == 0x90 || cls == 0x92;
        if (keys.count({cls, c.p2})) return answer(SW_FILE_EXISTS);
        const auto top = parse(c.data);
        if (!top) return answer(SW_WRONG_DATA);
        const auto object = children(find(*top, {0x70}));
        if (!object) return answer(SW_WRONG_DATA);
        const Node* headerNode = find(*object, {0xA0});
        const auto header = children(headerNode);
        if (!header) return answer(SW_WRONG_DATA);
        const Node* size = find(*header, {0x80});
        if (!size || size->value.size() != 2) return answer(SW_WRONG_DATA);
        Key key;
        key.rsa = cls == 0x90 || cls == 0xA0;
        // Two bytes, big-endian: 01 00 gives 256 bytes, a 2048-bit modulus.
        key.sizeBytes = (size_t(size->value[0]) << 8) | size->value[1];
        // Kept byte for byte, because getData returns it unchanged when the header is requested.
        key.header = headerNode->value;
        // Allows RSA moduli from 512 to 4096 bits.
        if (key.rsa && (key.sizeBytes < 64 || key.sizeBytes > 512)) return answer(SW_WRONG_DATA);
        const auto parts = children(find(*object, priv ? Bytes{0x7F, 0x48} : Bytes{0x7F, 0x49}));
        if (!key.rsa && !parts) return answer(SW_WRONG_DATA);  // EC objects carry their curve
        if (parts) {
            const uint16_t sw = loadComponents(key, priv, *parts);
            if (sw != SW_OK) return answer(sw);
        }
        keys.emplace(std::make_pair(cls, c.p2), std::move(key));
        return answer(SW_OK);
    }

    // Fills an existing object addressed as 70 { BF cls ref { 7F48 or 7F49 } }. It never creates
    // one, so an unknown class and reference pair is answered as not found.
    Bytes putData(const Command& c)
    {
        const auto top = parse(c.data);
        if (!top || top->size() != 1 || (*top)[0].tag != Bytes{0x70}) return answer(SW_WRONG_DATA);
        const auto object = children(&(*top)[0]);
        if (!object || object->size() != 1) return answer(SW_WRONG_DATA);
        const Node& sdo = (*object)[0];
        if (sdo.tag.size() != 3 || sdo.tag[0] != 0xBF) return answer(SW_WRONG_DATA);
        const auto it = keys.find({sdo.tag[1], sdo.tag[2]});
        if (it == keys.end()) return answer(SW_DATA_NOT_FOUND);
        const bool priv = sdo.tag[1] == 0x90 || sdo.tag[1] == 0x92;
        const auto inner = parse(sdo.value);
        if (!inner) return answer(SW_WRONG_DATA);
        const auto parts = children(find(*inner, priv ? Bytes{0x7F, 0x48} : Bytes{0x7F, 0x49}));
        if (!parts) return answer(SW_WRONG_DATA);
        // Works on a copy, so components that are refused halfway leave the stored object as it
        // was.
        Key updated = it->second;
        const uint16_t sw = loadComponents(updated, priv, *parts, true);
        if (sw != SW_OK) return answer(sw);
        it->second = std::move(updated);
        return answer(SW_OK);
    }

    // Replaces the material of an existing private object in place, keeping its header, and writes
    // the public half to the entry with the same reference.
    Bytes generate(const Command& c)
    {
        // 70 03 BF cls ref: a reference to the private object, tag only.
        const auto top = parse(c.data);
        if (!top || top->size() != 1 || (*top)[0].tag != Bytes{0x70}) return answer(SW_WRONG_DATA);
        const Bytes& tag = (*top)[0].value;
        if (tag.size() != 3 || tag[0] != 0xBF || (tag[1] != 0x90 && tag[1] != 0x92)) return answer(SW_WRONG_DATA);
        const auto it = keys.find({tag[1], tag[2]});
        if (it == keys.end()) return answer(SW_DATA_NOT_FOUND);
        Key& key = it->second;
        // The function is variadic, so argument types matter: RSA takes the bit count as size_t,
        // EC the curve name as a C string. A key of 256 bytes asks for 2048 bits. The curve is set
        // because createKey refuses EC objects without one.
        Pkey pkey(key.rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", key.sizeBytes * 8)
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", key.curve->name));
        if (!pkey) return answer(0x6581);
        const uint8_t publicCls = key.rsa ? 0xA0 : 0xA2;
        Key pub;
        pub.rsa = key.rsa;
        pub.curve = key.curve;
        pub.sizeBytes = key.sizeBytes;
        if (key.rsa) {
            key.n = pkeyBn(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
            key.e = pkeyBn(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
            key.p = pkeyBn(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
            key.q = pkeyBn(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
            key.dp = pkeyBn(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
            key.dq = pkeyBn(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
            key.qinv = pkeyBn(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
            pub.n = key.n;
            pub.e = key.e;
        } else {
            Group g(EC_GROUP_new_by_curve_name(key.curve->nid));
            BIGNUM* d = nullptr;
            EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
            // Padded to the field length, like an imported scalar; a scalar that happens to start
            // with zero bytes would otherwise be stored shorter.
            key.scalar = bnBytes(d, fieldLength(g.get()));
            BN_clear_free(d);
            key.point = publicPoint(*key.curve, key.scalar);
            pub.point = key.point;
        }
        auto existing = keys.find({publicCls, tag[2]});
        if (existing != keys.end()) {
            // An existing public object keeps the header it was created with. One added by the
            // branch below has an empty header until it is created explicitly.
            pub.header = existing->second.header;
            existing->second = pub;
        } else {
            keys.emplace(std::make_pair(publicCls, tag[2]), pub);
        }
        return answer(SW_OK);
    }

    // Uses the same tags that loadComponents reads, so an exported template can be loaded again.
    // For EC the field prime goes along because it identifies the curve.
    Bytes publicTemplate(const Key& key) const
    {
        if (key.rsa) return enc({0x7F, 0x49}, cat({enc({0x81}, key.n), enc({0x82}, key.e)}));
        Group g(EC_GROUP_new_by_curve_name(key.curve->nid));
        return enc({0x7F, 0x49}, cat({enc({0x81}, groupPrime(g.get())), enc({0x86}, key.point)}));
    }

    // P1 P2 7F FF returns the serial; 3F FF reads from a key object named in 4D { 70 { ... } }.
    // The result is wrapped in 70 and the object's own tag.
    Bytes getData(const Command& c)
    {
        if (c.p1 == 0x7F && c.p2 == 0xFF) return answer(serial, SW_OK);
        if (c.p1 != 0x3F || c.p2 != 0xFF) return answer(SW_INCORRECT_P1P2);
        const auto top = parse(c.data);
        if (!top || top->size() != 1 || (*top)[0].tag != Bytes{0x4D}) return answer(SW_WRONG_DATA);
        const auto list = parse((*top)[0].value);
        if (!list || list->size() != 1 || (*list)[0].tag != Bytes{0x70}) return answer(SW_WRONG_DATA);
        // 70 { BF cls ref <len: size of what follows> <requested tags> } in header-list form.
        const Bytes& v = (*list)[0].value;
        if (v.size() < 4 || v[0] != 0xBF) return answer(SW_WRONG_DATA);
        const uint8_t cls = v[1], ref = v[2];
        // Skips the three tag bytes and the length byte. BF A0 01 03 7F 49 00 asks for the public
        // template of class A0, reference 01.
        const Bytes wanted(v.begin() + 4, v.end());
        const auto it = keys.find({cls, ref});
        if (it == keys.end()) return answer(SW_DATA_NOT_FOUND);
        const Key& key = it->second;
        Bytes inner;
        // Requests are matched as exact byte strings: the header, or the whole public template.
        // Other tag lists count as not found.
        if (wanted == Bytes{0xA0, 0x80}) {
            inner = enc({0xA0}, key.header);
        } else if (wanted == Bytes{0x7F, 0x49, 0x00}) {
            // Components are exported from public objects only; a private one is refused even
            // though it may hold the public values too.
            if (cls != 0xA0 && cls != 0xA2) return answer(SW_CONDITIONS_NOT_SATISFIED);
            if (!key.usable()) return answer(SW_DATA_NOT_FOUND);
            inner = publicTemplate(key);
        } else {
            return answer(SW_DATA_NOT_FOUND);
        }
        return answer(enc({0x70}, enc({0xBF, cls, ref}, inner)), SW_OK);
    }

    // Removes only the addressed entry, so deleting a private key leaves its public half, and PINs
    // cannot be deleted here.
    Bytes deleteObject(const Command& c)
    {
        if (keys.erase({c.p1, c.p2}) == 0) return answer(SW_DATA_NOT_FOUND);
        return answer(SW_OK);
    }

    // ---- security environment and operations ----

    Bytes mse(const Command& c)
    {
        if ((c.p1 & 0x0F) != 0x01) return answer(SW_INCORRECT_P1P2);
        // Accepted without storing anything, so no later command depends on it.
        if (c.p2 == 0xA6) return answer(SW_OK);
        if (c.p2 != 0xB6 && c.p2 != 0xB8) return answer(SW_INCORRECT_P1P2);
        const auto crt = parse(c.data);
        if (!crt) return answer(SW_WRONG_DATA);
        const Node* alg = find(*crt, {0x80});
        const Node* ref = find(*crt, {0x84});
        if (!alg || alg->value.size() != 1 || !ref || ref->value.size() != 1) return answer(SW_WRONG_DATA);
        const uint8_t a = alg->value[0];
        const Key* key = privateKey(ref->value[0], a);
        if (key == nullptr) return answer(SW_DATA_NOT_FOUND);
        // For signing (B6), RSA goes with 8A or 8C and EC with CC. For deciphering (B8), only RSA
        // with 8C fits.
        const bool fits = c.p2 == 0xB6 ? (key->rsa ? (a == 0x8A || a == 0x8C) : a == 0xCC) : (key->rsa && a == 0x8C);
        Environment& env = c.p2 == 0xB6 ? signEnv : decipherEnv;
        if (!fits) {
            // A mismatch also drops the environment set earlier, so a later operation cannot run
            // on the old selection. Errors returned above leave it untouched.
            env = Environment{};
            return answer(SW_CONDITIONS_NOT_SATISFIED);
        }
        env.set = true;
        env.tmpl = c.p2;
        env.alg = a;
        // Stores the reference, not the pointer: sign and decipher look the key up again, so one
        // deleted in between is noticed instead of leaving a dangling pointer.
        env.keyRef = ref->value[0];
        return answer(SW_OK);
    }

    // The private key named by an MSE key reference byte (bit 8 set, reference in the
    // low four bits). With the algorithm known, a key of exactly that reference in the class
    // the algorithm needs comes first (an RSA and an EC key may share a reference).
    const Key* privateKey(uint8_t refByte, uint8_t alg = 0) const
    {
        if (alg != 0) {
            // The mask drops the marker bit, so reference byte 81 looks for object 01, in class 92
            // for algorithm CC and in class 90 otherwise.
            const auto exact =
                keys.find({static_cast<uint8_t>(alg == 0xCC ? 0x92 : 0x90), static_cast<uint8_t>(refByte & 0x7F)});
            if (exact != keys.end()) return &exact->second;
        }
        // Fallback on the low four bits alone: 81 also matches an object 11. The map is sorted by
        // class and then reference, so RSA keys are tried before EC keys and lower references
        // first.
        for (const auto& entry : keys) {
            const uint8_t cls = entry.first.first;
            if ((cls == 0x90 || cls == 0x92) && (entry.first.second & 0x0F) == (refByte & 0x0F)) return &entry.second;
        }
        return nullptr;
    }

    // m^d mod n through the CRT components.
    static Bytes rsaPrivate(const Key& key, const Bytes& input)
    {
        // Computes m1 = c^dp mod p, m2 = c^dq mod q, h = qinv(m1 - m2) mod p and m = m2 + hq. With
        // p = 5, q = 11, dp = 3, dq = 7, qinv = 1 and c = 2: m1 = 3, m2 = 7, h = -4 mod 5 = 1, m =
        // 18, and 18 cubed mod 55 is 2 again.
        BN_CTX* ctx = BN_CTX_new();
        Bn c = bn(input), p = bn(key.p), q = bn(key.q), dp = bn(key.dp), dq = bn(key.dq), qinv = bn(key.qinv);
        Bn n = bn(key.n), m1(BN_new()), m2(BN_new()), h(BN_new()), m(BN_new());
        Bytes out;
        // The input must be below the modulus. If that or any step fails, the chain stops and the
        // empty result signals the error; on success the output is padded to the modulus length.
        if (BN_cmp(c.get(), n.get()) < 0 && BN_mod_exp(m1.get(), c.get(), dp.get(), p.get(), ctx) &&
            BN_mod_exp(m2.get(), c.get(), dq.get(), q.get(), ctx) &&
            BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx) &&
            BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), ctx) && BN_mul(m.get(), h.get(), q.get(), ctx) &&
            BN_add(m.get(), m.get(), m2.get()))
            out = bnBytes(m.get(), key.n.size());
        BN_CTX_free(ctx);
        return out;
    }

    // Key use is not bound to a particular PIN: one verified reference, whichever it is, opens
    // both sign and decipher.
    bool anyPinVerified() const { return !verified.empty(); }

    // Needs a signing environment first and a verified PIN second, and reports them with different
    // status words. The verification is not used up, so several signatures can follow one VERIFY.
    Bytes sign(const Command& c)
    {
        if (!signEnv.set) return answer(SW_CONDITIONS_NOT_SATISFIED);
        if (!anyPinVerified()) return answer(SW_SECURITY_STATUS);
        const Key* key = privateKey(signEnv.keyRef, signEnv.alg);
        if (key == nullptr || !key->usable()) return answer(SW_CONDITIONS_NOT_SATISFIED);
        if (c.data.empty()) return answer(SW_WRONG_LENGTH);
        if (!key->rsa) {
            Pkey pkey = ecKey(*key->curve, key->point, &key->scalar);
            EVP_PKEY_CTX* ctx = pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr;
            Bytes sig;
            size_t len = 0;
            // The first call only reports the largest possible signature size. The DER-encoded
            // ECDSA result can be shorter, so the buffer is cut to the length the second call
            // returns.
            if (ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                EVP_PKEY_sign(ctx, nullptr, &len, c.data.data(), c.data.size()) == 1) {
                sig.resize(len);
                if (EVP_PKEY_sign(ctx, sig.data(), &len, c.data.data(), c.data.size()) == 1)
                    sig.resize(len);
                else
                    sig.clear();
            }
            EVP_PKEY_CTX_free(ctx);
            if (sig.empty()) return answer(0x6581);
            return answer(sig, SW_OK);
        }
        const size_t k = key->n.size();
        Bytes block;
        if (signEnv.alg == 0x8A) {
            // EMSA-PKCS1-v1_5 over the DigestInfo the terminal sent.
            if (!isDigestInfo(c.data) || c.data.size() + 11 > k) return answer(SW_WRONG_DATA);
            // With k = 256 and 51 bytes of data, the separator lands at index 204, which leaves
            // 202 FF bytes between 00 01 and it.
            block.assign(k, 0xFF);
            block[0] = 0x00;
            block[1] = 0x01;
            block[k - c.data.size() - 1] = 0x00;
            std::copy(c.data.begin(), c.data.end(), block.end() - static_cast<std::ptrdiff_t>(c.data.size()));
        } else {
            // With the other RSA algorithm the terminal does the padding itself, so the data must
            // already fill a whole block.
            if (c.data.size() != k) return answer(SW_WRONG_LENGTH);
            block = c.data;
        }
        Bytes sig = rsaPrivate(*key, block);
        if (sig.empty()) return answer(SW_WRONG_DATA);
        return answer(sig, SW_OK);
    }

    // Same preconditions as sign, but on its own environment, so selecting a signing key does not
    // enable it. The answer is the full block of modulus length, with its padding still in place
    // for the caller to remove.
    Bytes decipher(const Command& c)
    {
        if (!decipherEnv.set) return answer(SW_CONDITIONS_NOT_SATISFIED);
        if (!anyPinVerified()) return answer(SW_SECURITY_STATUS);
        const Key* key = privateKey(decipherEnv.keyRef, decipherEnv.alg);
        if (key == nullptr || !key->usable() || !key->rsa) return answer(SW_CONDITIONS_NOT_SATISFIED);
        Bytes data = c.data;
        const size_t k = key->n.size();
        if (data.size() == k + 1 && data[0] == 0x00) data.erase(data.begin());  // padding indicator
        if (data.size() != k) return answer(SW_WRONG_LENGTH);
        Bytes plain = rsaPrivate(*key, data);
        if (plain.empty()) return answer(SW_WRONG_DATA);
        return answer(plain, SW_OK);
    }
};

ChipDocHandler::ChipDocHandler() : state_(std::make_unique<State>()) {}
ChipDocHandler::~ChipDocHandler() = default;

std::optional<Bytes> ChipDocHandler::handle(VirtualCard& card, const Command& c)
{
    State& s = *state_;
    // The chip answers data also to commands sent without Le (GET DATA of a public key):
    // it announces them with 61xx and hands them out with GET RESPONSE.
    if (c.ins == 0xC0 && (c.cla & 0x80) == 0 && !s.pending.empty()) {
        if (c.p1 != 0x00 || c.p2 != 0x00) return answer(SW_INCORRECT_P1P2);
        // Hands out at most what was asked for, or all that is left when no Le was sent. With 300
        // bytes pending and 256 requested, 44 remain and the status is 612C.
        const size_t n = std::min(s.pending.size(), c.hasLe ? c.ne : s.pending.size());
        Bytes part(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(n));
        s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(n));
        if (s.pending.empty()) return answer(part, SW_OK);
        // One byte cannot express more than 255, so a larger remainder is announced as 00.
        return answer(part, static_cast<uint16_t>(0x6100 | (s.pending.size() > 255 ? 0 : s.pending.size())));
    }
    // Any other command discards answer data that was not fetched, so it cannot turn up behind a
    // later answer.
    s.pending.clear();
    std::optional<Bytes> r = dispatch(card, c);
    // Longer than two bytes means there is data before the status word. Only the data is kept; the
    // original status word is dropped, and SW_OK follows with the last part.
    if (r && r->size() > 2 && !c.hasLe) {
        s.pending.assign(r->begin(), r->end() - 2);
        return answer(static_cast<uint16_t>(0x6100 | (s.pending.size() > 255 ? 0 : s.pending.size())));
    }
    return r;
}

std::optional<Bytes> ChipDocHandler::dispatch(VirtualCard&, const Command& c)
{
    State& s = *state_;
    // Deletion uses class 80, which the mask below would reject, so it has to be tested first.
    if (c.cla == 0x80 && c.ins == 0xE5) return s.deleteObject(c);
    // Lets classes 00, 04, 08 and 0C through. Others, including those with logical channel bits
    // set, give nullopt, meaning no answer from this handler.
    if ((c.cla & 0xF3) != 0x00) return std::nullopt;
    switch (c.ins) {
        case 0x20: return s.verify(c);
        case 0x24: return s.change(c);
        case 0x2C: return s.resetCounter(c);
        case 0x44:
            // Acknowledged without touching the session: verified PINs and environments stay.
            if (c.p1 == 0x00 && c.p2 == 0x00 && c.data.empty()) return answer(SW_OK);
            return std::nullopt;
        case 0xE1:
            if (c.p1 == 0x81) return s.createPin(c);
            if (c.p1 == 0x90 || c.p1 == 0x92 || c.p1 == 0xA0 || c.p1 == 0xA2) return s.createKey(c);
            return answer(SW_INCORRECT_P1P2);
        case 0x47:
            if (c.p1 != 0x00 || c.p2 != 0x00) return answer(SW_INCORRECT_P1P2);
            return s.generate(c);
        case 0xCB:
            if ((c.p1 == 0x3F || c.p1 == 0x7F) && c.p2 == 0xFF) return s.getData(c);
            return std::nullopt;
        case 0xDB:
            if (c.p1 == 0x3F && c.p2 == 0xFF) return s.putData(c);
            return std::nullopt;
        case 0x22: return s.mse(c);
        case 0x2A:
            if (c.p1 == 0x9E && c.p2 == 0x9A) return s.sign(c);
            if (c.p1 == 0x80 && c.p2 == 0x86) return s.decipher(c);
            return answer(SW_INCORRECT_P1P2);
        default: return std::nullopt;
    }
}

void ChipDocHandler::onReset()
{
    state_->clearSession();
}

// Sets up a PIN directly, without a command. Unlike createPin it replaces an existing entry, with
// the counter full again.
void ChipDocHandler::addPin(uint8_t ref, const std::string& pin, int maxTries, uint8_t resetBy, size_t minLength,
                            size_t maxLength)
{
    State::Pin p;
    p.value.assign(pin.begin(), pin.end());
    p.maxTries = p.tries = maxTries;
    p.resetBy = resetBy;
    p.minLength = minLength;
    p.maxLength = maxLength;
    state_->pins[ref] = p;
}

// -1 means the reference does not exist, which differs from 0 for a blocked PIN.
int ChipDocHandler::triesLeft(uint8_t ref) const
{
    const auto it = state_->pins.find(ref);
    return it == state_->pins.end() ? -1 : it->second.tries;
}

bool ChipDocHandler::verified(uint8_t ref) const
{
    return state_->verified.count(ref) != 0;
}

bool ChipDocHandler::hasObject(uint8_t cls, uint8_t ref) const
{
    return state_->keys.count({cls, ref}) != 0;
}

// Empty both for a missing object and for a public one that generate added without a header.
Bytes ChipDocHandler::objectHeader(uint8_t cls, uint8_t ref) const
{
    const auto it = state_->keys.find({cls, ref});
    return it == state_->keys.end() ? Bytes{} : it->second.header;
}

void ChipDocHandler::setResetBy(uint8_t ref, uint8_t resetBy)
{
    const auto it = state_->pins.find(ref);
    if (it != state_->pins.end()) it->second.resetBy = resetBy;
}

// Gives the public key in DER form, or an empty result if the object is missing, has no material
// or cannot be turned into an OpenSSL key.
Bytes ChipDocHandler::publicKeyDer(uint8_t cls, uint8_t ref) const
{
    const auto it = state_->keys.find({cls, ref});
    if (it == state_->keys.end() || !it->second.usable()) return {};
    const State::Key& key = it->second;
    if (key.rsa) return der(rsaPublic(key.n, key.e).get());
    return der(ecKey(*key.curve, key.point, nullptr).get());
}

// Returns the same handler it adds to the card, so a caller can add PINs or inspect counters and
// objects while the card is in use.
std::shared_ptr<ChipDocHandler> install(VirtualCard& card, bool withDefaultPins)
{
    auto handler = std::make_shared<ChipDocHandler>();
    if (withDefaultPins) {
        handler->addPin(ChipDocHandler::DEFAULT_PUK_REF, ChipDocHandler::DEFAULT_PUK, ChipDocHandler::DEFAULT_TRIES);
        // The last argument names the PUK as the only reference that may reset the PIN.
        handler->addPin(ChipDocHandler::DEFAULT_PIN_REF, ChipDocHandler::DEFAULT_PIN, ChipDocHandler::DEFAULT_TRIES,
                        ChipDocHandler::DEFAULT_PUK_REF);
    }
    card.addHandler(handler);
    return handler;
}

namespace {
// Constructed during static initialisation, which makes the extension available under this name
// without an explicit call; withDefaultPins takes its default value here.
const ExtensionRegistrar registrar("chipdoc", [](VirtualCard& card) { install(card); });
}

}  // namespace vcard::chipdoc
