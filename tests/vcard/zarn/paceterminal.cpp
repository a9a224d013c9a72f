/*
 * Runs the terminal end of PACE over a raw APDU callback and then keeps up the secure-messaging
 * channel it yields. establish fills a Session step by step from the card's answers and stores it
 * in the object only once the card's token has been verified. send needs that session: it wraps a
 * command, hands it to sendPlain, then checks and unwraps the answer. The sequence counter in the
 * OpenPACE context moves once for the command and once for the answer, so a failure in between
 * drops the session and establish has to run again.
 */
#include "paceterminal.h"

#include <eac/eac.h>
#include <eac/pace.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "eacbuf.h"
#include "vcard.h"

namespace vcard::zarn {

namespace {

using vcard_pace::Buf;
using vcard_pace::fromBuf;
using vcard_pace::toBuf;

Bytes append(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The value inside the dynamic authentication data 7C of a General Authenticate answer.
std::optional<Bytes> authData(const Bytes& rapdu, uint8_t tag)
{
    if (statusWord(rapdu) != SW_OK) return std::nullopt;
    auto outer = parseTlvs(answerData(rapdu));
    if (!outer || outer->size() != 1 || outer->front().tag != Bytes{0x7C}) return std::nullopt;
    auto inner = parseTlvs(outer->front().value);
    if (!inner || inner->size() != 1 || inner->front().tag != Bytes{tag}) return std::nullopt;
    return inner->front().value;
}

// The protocol OID of the first PACEInfo of EF.CardAccess.
std::optional<Bytes> paceOid(const Bytes& cardAccess)
{
    auto set = parseTlvs(cardAccess);
    if (!set || set->empty() || set->front().tag != Bytes{0x31}) return std::nullopt;
    auto infos = parseTlvs(set->front().value);
    if (!infos) return std::nullopt;
    // Entries of other protocols are skipped, as are entries that don't parse. The OID must be
    // longer than this eight-byte prefix, so the bare prefix is no match.
    static const Bytes prefix = hex("04007F0007020204");
    for (const Tlv& info : *infos) {
        auto parts = parseTlvs(info.value);
        if (!parts || parts->empty() || parts->front().tag != Bytes{0x06}) continue;
        const Bytes& oid = parts->front().value;
        if (oid.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin())) return oid;
    }
    return std::nullopt;
}

}  // namespace

// Owns the two OpenPACE objects of one run. Early returns in establish destroy a half-filled
// Session, so key material of a failed run is cleared and freed as well.
struct PaceTerminal::Session {
    EAC_CTX* ctx = nullptr;
    PACE_SEC* secret = nullptr;
    bool open = false;
    ~Session()
    {
        PACE_SEC_clear_free(secret);
        EAC_CTX_clear_free(ctx);
    }
};

PaceTerminal::PaceTerminal(Transmit transmit) : transmit(std::move(transmit))
{
    static std::once_flag once;
    // The OpenPACE set-up is process-wide, so it runs once however many terminals are created,
    // even from several threads.
    std::call_once(once, [] { EAC_init(); });
}

// Defaulted here because unique_ptr can delete a Session only where that type is complete.
PaceTerminal::~PaceTerminal() = default;

bool PaceTerminal::open() const
{
    return session && session->open;
}

void PaceTerminal::close()
{
    session.reset();
}

Bytes PaceTerminal::sendPlain(const Bytes& command)
{
    ++count;
    Bytes r = transmit(command);
    Bytes data;
    // 61xx means more data is waiting: what has come so far is kept and the rest fetched with xx
    // as Le, so 61 10 leads to 00 C0 00 00 10. The loop stops at the first other status word,
    // which is appended last, so the caller sees one data block with one status word.
    while (r.size() >= 2 && r[r.size() - 2] == 0x61) {
        data = append(data, answerData(r));
        ++count;
        r = transmit({0x00, 0xC0, 0x00, 0x00, r.back()});
    }
    if (data.empty()) return r;
    return append(data, r);
}

uint16_t PaceTerminal::establish(const std::string& password, uint8_t passwordReference)
{
    // The old session goes first, so a run that fails at any later point leaves open() false.
    session.reset();
    sendPlain(hex("00A4000C"));
    if (statusWord(sendPlain(hex("00A4020C02011C"))) != SW_OK) return 0;
    const Bytes read = sendPlain(hex("00B0000000"));
    const uint16_t readSw = statusWord(read);
    // The read has Le 00, which asks for 256 bytes. A shorter file ends before that, so the
    // end-of-file status counts as a good read.
    if (readSw != SW_OK && readSw != SW_EOF_BEFORE_LE) return readSw;
    const Bytes cardAccess = answerData(read);
    auto oid = paceOid(cardAccess);
    if (!oid) return 0;

    auto s = std::make_unique<Session>();
    s->ctx = EAC_CTX_new();
    if (!s->ctx || !EAC_CTX_init_ef_cardaccess(cardAccess.data(), cardAccess.size(), s->ctx)) return 0;
    const s_type type = passwordReference == 1   ? PACE_MRZ
                        : passwordReference == 2 ? PACE_CAN
                        : passwordReference == 4 ? PACE_PUK
                                                 : PACE_RAW;
    s->secret = PACE_SEC_new(password.data(), password.size(), type);
    if (!s->secret) return 0;

    Command mse;
    mse.cla = 0x00;
    mse.ins = 0x22;
    mse.p1 = 0xC1;
    mse.p2 = 0xA4;
    // Object 80 repeats the OID as read from EF.CardAccess; object 83 tells the card which
    // password to use.
    mse.data = append(tlv(0x80, *oid), tlv(0x83, {passwordReference}));
    const uint16_t mseSw = statusWord(sendPlain(mse.encode()));
    if (mseSw != SW_OK) return mseSw;

    // Sends one General Authenticate. Every step but the last has the chaining class 10, and tag 0
    // sends an empty 7C, which asks for the nonce.
    auto step = [&](bool last, uint8_t tag, const Bytes& value) {
        Command ga;
        ga.cla = last ? 0x00 : 0x10;
        ga.ins = 0x86;
        ga.data = tlv(0x7C, tag ? tlv(tag, value) : Bytes{});
        ga.hasLe = true;
        ga.ne = 256;
        return sendPlain(ga.encode());
    };
    Bytes r = step(false, 0, {});
    auto nonce = authData(r, 0x80);
    Buf nonceBuf = nonce ? toBuf(*nonce) : nullptr;
    // A wrong password doesn't show here: decryption just gives a different nonce, and the
    // mismatch surfaces when the tokens are compared.
    if (!nonce || !PACE_STEP2_dec_nonce(s->ctx, s->secret, nonceBuf.get())) return nonce ? 0 : statusWord(r);

    Buf mapping(PACE_STEP3A_generate_mapping_data(s->ctx));
    if (!mapping) return 0;
    r = step(false, 0x81, fromBuf(mapping.get()));
    auto chipMapping = authData(r, 0x82);
    Buf chipMappingBuf = chipMapping ? toBuf(*chipMapping) : nullptr;
    if (!chipMapping || !PACE_STEP3A_map_generator(s->ctx, chipMappingBuf.get()))
        return chipMapping ? 0 : statusWord(r);

    // Has to follow the mapping, because the ephemeral key is generated on the mapped generator.
    Buf ephemeral(PACE_STEP3B_generate_ephemeral_key(s->ctx));
    if (!ephemeral) return 0;
    r = step(false, 0x83, fromBuf(ephemeral.get()));
    auto chipKey = authData(r, 0x84);
    Buf chipKeyBuf = chipKey ? toBuf(*chipKey) : nullptr;
    if (!chipKey || !PACE_STEP3B_compute_shared_secret(s->ctx, chipKeyBuf.get()) || !PACE_STEP3C_derive_keys(s->ctx))
        return chipKey ? 0 : statusWord(r);

    Buf token(PACE_STEP3D_compute_authentication_token(s->ctx, chipKeyBuf.get()));
    if (!token) return 0;
    r = step(true, 0x85, fromBuf(token.get()));
    auto chipToken = authData(r, 0x86);
    // At this step an answer with 90 00 but no token gives 0, so that success is not reported for
    // a channel that isn't open.
    if (!chipToken) return statusWord(r) == SW_OK ? 0 : statusWord(r);
    Buf chipTokenBuf = toBuf(*chipToken);
    if (PACE_STEP3D_verify_authentication_token(s->ctx, chipTokenBuf.get()) != 1) return 0;
    // Selects the PACE keys and restarts the sequence counter before the first protected command.
    // Only then is the session marked open and stored.
    if (!EAC_CTX_set_encryption_ctx(s->ctx, EAC_ID_PACE) || !EAC_reset_ssc(s->ctx)) return 0;
    s->open = true;
    session = std::move(s);
    return SW_OK;
}

Bytes PaceTerminal::send(const Bytes& plainCommand)
{
    auto plain = Command::parse(plainCommand);
    if (!open() || !plain) return {};
    EAC_CTX* ctx = session->ctx;
    auto fail = [&]() {
        session.reset();
        return Bytes{};
    };
    // The counter goes into the MAC, so it must advance before anything is computed for this
    // command.
    if (!EAC_increment_ssc(ctx)) return fail();
    Bytes objects;
    if (!plain->data.empty()) {
        Buf data = toBuf(plain->data);
        Buf padded(EAC_add_iso_pad(ctx, data.get()));
        Buf enc(padded ? EAC_encrypt(ctx, padded.get()) : nullptr);
        if (!enc) return fail();
        // The leading 01 says that the plaintext was padded by the ISO rule; the answer is held to
        // the same marker below.
        objects = tlv(0x87, append({0x01}, fromBuf(enc.get())));
    }
    if (plain->hasLe) {
        // Le as the card expects it in object 97: 256 becomes 00, 300 becomes 01 2C and 65536
        // becomes 00 00.
        Bytes le;
        if (plain->ne > 256)
            le = {static_cast<uint8_t>((plain->ne >> 8) & 0xFF), static_cast<uint8_t>(plain->ne)};
        else
            le = {static_cast<uint8_t>(plain->ne & 0xFF)};
        objects = append(objects, tlv(0x97, le));
    }
    Command wrapped;
    wrapped.cla = static_cast<uint8_t>(plain->cla | 0x0C);
    wrapped.ins = plain->ins;
    wrapped.p1 = plain->p1;
    wrapped.p2 = plain->p2;
    Buf header = toBuf({wrapped.cla, wrapped.ins, wrapped.p1, wrapped.p2});
    Buf paddedHeader(EAC_add_iso_pad(ctx, header.get()));
    if (!paddedHeader) return fail();
    Buf macInput = toBuf(append(fromBuf(paddedHeader.get()), objects));
    // The MAC covers the padded header followed by the objects, padded again. Without objects the
    // padded header already fills whole blocks, so no second padding is added.
    if (!objects.empty()) macInput.reset(EAC_add_iso_pad(ctx, macInput.get()));
    Buf mac(macInput ? EAC_authenticate(ctx, macInput.get()) : nullptr);
    if (!mac) return fail();
    Bytes macValue = fromBuf(mac.get());
    macValue.resize(8);
    wrapped.data = append(objects, tlv(0x8E, macValue));
    wrapped.hasLe = true;
    // An extended Le asks for an answer longer than a short one holds: so must the
    // protected command.
    wrapped.extended = wrapped.data.size() > 255 || plain->ne > 256;
    wrapped.ne = wrapped.extended ? 65536 : 256;

    const Bytes r = sendPlain(wrapped.encode());
    if (r.size() < 2) return fail();
    if (r.size() == 2) {  // refused before secure messaging: the card has dropped the session
        session.reset();
        return r;
    }
    // Second step of the counter, for the answer; verification below would fail without it.
    if (!EAC_increment_ssc(ctx)) return fail();
    auto dos = parseTlvs(answerData(r));
    if (!dos) return fail();
    Bytes cryptogram, status, theirMac, macData;
    // The MAC covers every object except 8E itself, in the order of arrival.
    for (const Tlv& t : *dos) {
        if (t.tag == Bytes{0x8E}) {
            theirMac = t.value;
            continue;
        }
        if (t.tag == Bytes{0x87}) cryptogram = t.value;
        if (t.tag == Bytes{0x99}) status = t.value;
        macData = append(macData, tlv(t.tag, t.value));
    }
    Buf toCheck = toBuf(macData);
    Buf paddedCheck(EAC_add_iso_pad(ctx, toCheck.get()));
    Buf theirMacBuf = toBuf(theirMac);
    // Checked before anything is decrypted. An answer without a two-byte status object or an
    // eight-byte MAC closes the channel too.
    if (status.size() != 2 || theirMac.size() != 8 || !paddedCheck ||
        EAC_verify_authentication(ctx, paddedCheck.get(), theirMacBuf.get()) != 1)
        return fail();
    Bytes out;
    if (!cryptogram.empty()) {
        if (cryptogram[0] != 0x01) return fail();
        Buf enc = toBuf(Bytes(cryptogram.begin() + 1, cryptogram.end()));
        Buf dec(EAC_decrypt(ctx, enc.get()));
        Buf unpadded(dec ? EAC_remove_iso_pad(dec.get()) : nullptr);
        if (!unpadded) return fail();
        out = fromBuf(unpadded.get());
        OPENSSL_cleanse(dec->data, dec->length);
    }
    // The status word comes from the authenticated object 99, not from the unprotected end of the
    // answer.
    return append(out, status);
}

}  // namespace vcard::zarn
