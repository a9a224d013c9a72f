/*
 * Plays the card's end of a PACE run on raw APDUs, then decrypts commands and protects answers
 * with the keys agreed. MSE:Set AT creates a run, four General Authenticate calls advance it in
 * fixed order, and the last one moves its OpenPACE context from the run to the channel. unwrap and
 * wrap share that context and its send sequence counter, so each unwrapped command must be
 * followed by exactly one wrapped answer. A failure in either of them closes the channel. PaceCard
 * chooses between the protected and the plain path and sends both through one dispatcher, which
 * asks the chip first and its small file system second.
 */
#include "pacechip.h"

#include "eacbuf.h"

#include <eac/eac.h>
#include <eac/objects.h>
#include <eac/pace.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

namespace vcard_pace {

namespace {

// Incomplete by itself: buildCardAccess and mseSetAt each append the cipher code as the last byte,
// and the two must stay in step or the chip would refuse the OID it advertises.
const Bytes kPaceOidPrefix = {0x04, 0x00, 0x7F, 0x00, 0x07, 0x02, 0x02, 0x04, 0x02};

void initOpenPace()
{
    static std::once_flag once;
    std::call_once(once, [] { EAC_init(); });
}

int protocolNid(int cipher)
{
    switch (cipher) {
        case 1: return NID_id_PACE_ECDH_GM_3DES_CBC_CBC;
        case 2: return NID_id_PACE_ECDH_GM_AES_CBC_CMAC_128;
        case 3: return NID_id_PACE_ECDH_GM_AES_CBC_CMAC_192;
        case 4: return NID_id_PACE_ECDH_GM_AES_CBC_CMAC_256;
        default: return 0;
    }
}

// clear() alone would leave the bytes in the heap, and a plain memset may be optimized away.
void wipeBytes(Bytes& v)
{
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

// Writes the shortest DER form: 127 becomes 7F, 200 becomes 81 C8, 300 becomes 82 01 2C. Values
// must fit in two bytes.
void appendLength(Bytes& out, size_t n)
{
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
}

Bytes tlv(uint8_t tag, const Bytes& value)
{
    Bytes out{tag};
    appendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes sw(uint8_t sw1, uint8_t sw2)
{
    return {sw1, sw2};
}

// One BER element with a one-byte tag; false when malformed.
bool readTlv(const Bytes& in, size_t& pos, uint8_t& tag, Bytes& value)
{
    if (pos + 2 > in.size()) return false;
    tag = in[pos++];
    size_t length = in[pos++];
    if (length == 0x81 || length == 0x82) {
        const size_t k = length - 0x80;
        if (pos + k > in.size()) return false;
        length = 0;
        for (size_t i = 0; i < k; ++i) length = (length << 8) | in[pos++];
    } else if (length > 0x80) {
        return false;
    }
    // Compared by subtraction so that a large length cannot overflow the sum; pos is at most
    // in.size() here.
    if (length > in.size() - pos) return false;
    value.assign(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + length));
    pos += length;
    return true;
}

// A negative le means that the command has no Le field. The parser stores an Le coded as zero as
// its real meaning, 256 or 65536.
struct Command {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    long le = -1;
};

bool parseCommand(const Bytes& b, Command& c)
{
    if (b.size() < 4) return false;
    c.cla = b[0];
    c.ins = b[1];
    c.p1 = b[2];
    c.p2 = b[3];
    const size_t n = b.size();
    if (n == 4) return true;
    if (n == 5) {
        c.le = b[4] ? b[4] : 256;
        return true;
    }
    // A nonzero fifth byte is a short Lc, and one extra byte after the data is Le. 00 A4 00 0C 02
    // 01 1C has n = 7 = 5 + 2, hence two data bytes and no Le.
    if (b[4] != 0) {
        const size_t lc = b[4];
        if (n < 5 + lc || n > 6 + lc) return false;
        c.data.assign(b.begin() + 5, b.begin() + 5 + static_cast<long>(lc));
        if (n == 6 + lc) c.le = b[5 + lc] ? b[5 + lc] : 256;
        return true;
    }
    // Seven bytes with a zero fifth byte hold an extended Le and no data: 00 B0 00 00 00 01 2C
    // asks for 300 bytes.
    if (n == 7) {
        const long le = (b[5] << 8) | b[6];
        c.le = le ? le : 65536;
        return true;
    }
    const size_t lc = static_cast<size_t>((b[5] << 8) | b[6]);
    if (lc == 0 || (n != 7 + lc && n != 9 + lc)) return false;
    c.data.assign(b.begin() + 7, b.begin() + 7 + static_cast<long>(lc));
    if (n == 9 + lc) {
        const long le = (b[7 + lc] << 8) | b[8 + lc];
        c.le = le ? le : 65536;
    }
    return true;
}

Bytes encodeCommand(const Command& c)
{
    Bytes out{c.cla, c.ins, c.p1, c.p2};
    // Lc and Le must use the same form, so one large value makes both extended.
    const bool extended = c.data.size() > 255 || c.le > 256;
    if (!c.data.empty()) {
        if (extended) {
            out.push_back(0);
            out.push_back(static_cast<uint8_t>(c.data.size() >> 8));
        }
        out.push_back(static_cast<uint8_t>(c.data.size()));
        out.insert(out.end(), c.data.begin(), c.data.end());
    }
    if (c.le >= 0) {
        if (extended) {
            // The zero that marks the extended form appears once per command; with data present it
            // already stands before Lc. An le of 256 in short form, or 65536 in extended form,
            // comes out as zero bytes, which parseCommand turns back into the same number.
            if (c.data.empty()) out.push_back(0);
            out.push_back(static_cast<uint8_t>((c.le >> 8) & 0xFF));
        }
        out.push_back(static_cast<uint8_t>(c.le & 0xFF));
    }
    return out;
}

}  // namespace

// Nests OID, version 2 and domain in a SEQUENCE inside a SET. With no extra infos the OID element
// takes 12 bytes and each INTEGER 3, so the SEQUENCE holds 18 and the whole file is 22 bytes.
Bytes buildCardAccess(const ChipConfig& config)
{
    Bytes oid = kPaceOidPrefix;
    oid.push_back(static_cast<uint8_t>(config.cipher));
    Bytes info = tlv(0x06, oid);
    const Bytes version = tlv(0x02, {0x02});
    const Bytes parameter = tlv(0x02, {static_cast<uint8_t>(config.domain)});
    info.insert(info.end(), version.begin(), version.end());
    info.insert(info.end(), parameter.begin(), parameter.end());
    Bytes infos = config.extraSecurityInfos;
    const Bytes paceInfo = tlv(0x30, info);
    infos.insert(infos.end(), paceInfo.begin(), paceInfo.end());
    return tlv(0x31, infos);
}

// State between MSE:Set AT and the fourth step. It owns both OpenPACE objects, and step is the
// number of the General Authenticate expected next, from 0 to 3.
struct PaceChip::Run {
    EAC_CTX* ctx = nullptr;
    PACE_SEC* secret = nullptr;
    int step = 0;
    Bytes terminalKey;

    ~Run()
    {
        // Either pointer may still be null when mseSetAt gives up halfway.
        PACE_SEC_clear_free(secret);
        EAC_CTX_clear_free(ctx);
    }
};

PaceChip::PaceChip(ChipConfig config) : cfg(std::move(config))
{
    initOpenPace();
    efCardAccess = buildCardAccess(cfg);
}

PaceChip::~PaceChip()
{
    closeChannel();
}

// Can be called repeatedly, since sm is nulled after the free. sm and open must change together,
// because channelOpen looks at one and unwrap and wrap at the other.
void PaceChip::closeChannel()
{
    EAC_CTX_clear_free(static_cast<EAC_CTX*>(sm));
    sm = nullptr;
    open = false;
}

std::optional<Bytes> PaceChip::handle(const Bytes& apdu)
{
    if (apdu.size() < 4) return std::nullopt;
    // The mask ignores the chaining bit 0x10, so 10 86 00 00 and 00 86 00 00 are the same step.
    if ((apdu[0] & 0xEF) == 0x00 && apdu[1] == 0x22 && apdu[2] == 0xC1 && apdu[3] == 0xA4) return mseSetAt(apdu);
    if ((apdu[0] & 0xEF) == 0x00 && apdu[1] == 0x86 && apdu[2] == 0x00 && apdu[3] == 0x00)
        return generalAuthenticate(apdu);
    return std::nullopt;
}

Bytes PaceChip::mseSetAt(const Bytes& apdu)
{
    Command c;
    if (!parseCommand(apdu, c)) return sw(0x67, 0x00);
    // A well-formed MSE drops the previous run even if it is itself refused below, so no later
    // step can continue with old parameters.
    run.reset();
    Bytes oid;
    int reference = -1;
    // Tag 84 is optional; without it the configured domain applies. Unknown tags are skipped.
    int domain = cfg.domain;
    size_t pos = 0;
    while (pos < c.data.size()) {
        uint8_t tag = 0;
        Bytes value;
        if (!readTlv(c.data, pos, tag, value)) return sw(0x6A, 0x80);
        if (tag == 0x80)
            oid = value;
        else if (tag == 0x83 && value.size() == 1)
            reference = value[0];
        else if (tag == 0x84 && value.size() == 1)
            domain = value[0];
    }
    Bytes expected = kPaceOidPrefix;
    expected.push_back(static_cast<uint8_t>(cfg.cipher));
    if (oid != expected || domain != cfg.domain) return sw(0x6A, 0x80);
    const auto secret = cfg.secrets.find(reference);
    if (secret == cfg.secrets.end()) return sw(0x6A, 0x88);
    const s_type type = reference == 1 ? PACE_MRZ : reference == 2 ? PACE_CAN : reference == 4 ? PACE_PUK : PACE_RAW;
    auto fresh = std::make_unique<Run>();
    fresh->ctx = EAC_CTX_new();
    if (!fresh->ctx || !EAC_CTX_init_pace(fresh->ctx, protocolNid(cfg.cipher), cfg.domain)) return sw(0x6A, 0x80);
    fresh->secret = PACE_SEC_new(secret->second.data(), secret->second.size(), type);
    if (!fresh->secret) return sw(0x6A, 0x80);
    // Installed only when complete, so runs() counts accepted MSE commands and not refused ones.
    run = std::move(fresh);
    ++runCount;
    return sw(0x90, 0x00);
}

Bytes PaceChip::generalAuthenticate(const Bytes& apdu)
{
    Command c;
    if (!parseCommand(apdu, c)) return sw(0x67, 0x00);
    if (!run) return sw(0x69, 0x85);
    size_t pos = 0;
    uint8_t tag = 0;
    Bytes dynamic;
    // Exactly one 7C object must fill the data. Errors from here on discard the run, and the
    // terminal has to start again with MSE:Set AT.
    if (!readTlv(c.data, pos, tag, dynamic) || tag != 0x7C || pos != c.data.size()) {
        run.reset();
        return sw(0x6A, 0x80);
    }
    Bytes value;
    uint8_t inner = 0;
    size_t innerPos = 0;
    // An empty 7C passes this check with inner still 0. Step 0 requires that, while the later
    // steps refuse it through their tag test.
    if (!dynamic.empty() && (!readTlv(dynamic, innerPos, inner, value) || innerPos != dynamic.size())) {
        run.reset();
        return sw(0x6A, 0x80);
    }
    auto answer = [](uint8_t t, const Bytes& v) {
        Bytes out = tlv(0x7C, tlv(t, v));
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    };
    auto abort = [this](uint8_t sw1, uint8_t sw2) {
        run.reset();
        return sw(sw1, sw2);
    };
    EAC_CTX* ctx = run->ctx;
    // Each step accepts one request tag and answers with the next even one: 81 with 82, 83 with
    // 84, 85 with 86. Step 0 has no request tag and answers with 80.
    switch (run->step) {
        case 0: {
            if (!dynamic.empty()) return abort(0x6A, 0x80);
            Buf z(PACE_STEP1_enc_nonce(ctx, run->secret));
            if (!z) return abort(0x6A, 0x80);
            run->step = 1;
            return answer(0x80, fromBuf(z.get()));
        }
        case 1: {
            if (inner != 0x81) return abort(0x6A, 0x80);
            // Own mapping data must exist first, because mapping the generator uses the private
            // key created here. Step 2 keeps the same order for its ephemeral key.
            Buf own(PACE_STEP3A_generate_mapping_data(ctx));
            Buf theirs = toBuf(value);
            if (!own || !PACE_STEP3A_map_generator(ctx, theirs.get())) return abort(0x6A, 0x80);
            run->step = 2;
            return answer(0x82, fromBuf(own.get()));
        }
        case 2: {
            if (inner != 0x83) return abort(0x6A, 0x80);
            Buf own(PACE_STEP3B_generate_ephemeral_key(ctx));
            Buf theirs = toBuf(value);
            if (!own || !PACE_STEP3B_compute_shared_secret(ctx, theirs.get()) || !PACE_STEP3C_derive_keys(ctx))
                return abort(0x6A, 0x80);
            // Kept for the next step, where the chip's own token is computed over the terminal's
            // public key.
            run->terminalKey = value;
            run->step = 3;
            return answer(0x84, fromBuf(own.get()));
        }
        case 3: {
            if (inner != 0x85) return abort(0x6A, 0x80);
            Buf token = toBuf(value);
            // A wrong secret shows up only here: it merely makes the terminal decrypt another
            // nonce, so both sides derive different keys without an earlier error. Comparing with
            // 1 also catches negative error returns.
            if (PACE_STEP3D_verify_authentication_token(ctx, token.get()) != 1) {
                ++refusalCount;
                return abort(0x63, 0x00);
            }
            Buf terminalKey = toBuf(run->terminalKey);
            Buf own(PACE_STEP3D_compute_authentication_token(ctx, terminalKey.get()));
            if (!own || !EAC_CTX_set_encryption_ctx(ctx, EAC_ID_PACE) || !EAC_reset_ssc(ctx)) return abort(0x6A, 0x80);
            // Frees the context of an earlier channel before sm is overwritten. Clearing run->ctx
            // next passes ownership to sm; otherwise run.reset() would free the context the
            // channel is about to use.
            closeChannel();
            sm = ctx;
            run->ctx = nullptr;
            run.reset();
            open = true;
            return answer(0x86, fromBuf(own.get()));
        }
        default: return abort(0x69, 0x85);
    }
}

bool PaceChip::unwrap(const Bytes& protectedApdu, Bytes& plainApdu, Bytes& error)
{
    EAC_CTX* ctx = static_cast<EAC_CTX*>(sm);
    auto fail = [&](uint8_t sw1, uint8_t sw2) {
        closeChannel();
        error = sw(sw1, sw2);
        return false;
    };
    Command c;
    if (!ctx || !parseCommand(protectedApdu, c) || (c.cla & 0x0C) != 0x0C) return fail(0x69, 0x87);
    Bytes cryptogram, le, mac;
    uint8_t cryptogramTag = 0;
    Bytes macInput;
    size_t pos = 0;
    while (pos < c.data.size()) {
        const size_t start = pos;
        uint8_t tag = 0;
        Bytes value;
        if (!readTlv(c.data, pos, tag, value)) return fail(0x69, 0x88);
        if (tag == 0x87 || tag == 0x85) {
            cryptogramTag = tag;
            cryptogram = value;
        } else if (tag == 0x97) {
            le = value;
        } else if (tag == 0x8E) {
            // The MAC object must come last. The break skips the append below, so the MAC does not
            // cover itself, while the other objects enter it as received, with tag and length.
            mac = value;
            if (pos != c.data.size()) return fail(0x69, 0x88);
            break;
        } else {
            return fail(0x69, 0x88);
        }
        macInput.insert(macInput.end(), c.data.begin() + static_cast<long>(start),
                        c.data.begin() + static_cast<long>(pos));
    }
    // The counter starts at 0 and moves before each MAC: the first command is checked with 1 and
    // its answer is made with 2.
    if (mac.size() != 8 || !EAC_increment_ssc(ctx)) return fail(0x69, 0x87);
    Buf header = toBuf({c.cla, c.ins, c.p1, c.p2});
    Buf paddedHeader(EAC_add_iso_pad(ctx, header.get()));
    if (!paddedHeader) return fail(0x69, 0x88);
    Bytes m = fromBuf(paddedHeader.get());
    m.insert(m.end(), macInput.begin(), macInput.end());
    Buf toCheck = toBuf(m);
    // The header was padded to a full block on its own. With no data objects that block is the
    // entire MAC input, and a second padding would make the MAC differ from the terminal's.
    if (!macInput.empty()) toCheck.reset(EAC_add_iso_pad(ctx, toCheck.get()));
    Buf macBuf = toBuf(mac);
    if (!toCheck || EAC_verify_authentication(ctx, toCheck.get(), macBuf.get()) != 1) return fail(0x69, 0x88);
    Command plain;
    plain.cla = static_cast<uint8_t>(c.cla & ~0x0C);
    plain.ins = c.ins;
    plain.p1 = c.p1;
    plain.p2 = c.p2;
    if (!cryptogram.empty()) {
        if (cryptogramTag == 0x87) {
            // Under tag 87 the first byte is a padding indicator and not ciphertext; tag 85 has
            // none.
            if (cryptogram[0] != 0x01) return fail(0x69, 0x88);
            cryptogram.erase(cryptogram.begin());
        }
        Buf enc = toBuf(cryptogram);
        Buf dec(EAC_decrypt(ctx, enc.get()));
        Buf unpadded(dec ? EAC_remove_iso_pad(dec.get()) : nullptr);
        if (!unpadded) return fail(0x69, 0x88);
        plain.data = fromBuf(unpadded.get());
        OPENSSL_cleanse(dec->data, dec->length);
    }
    if (!le.empty()) {
        long v = 0;
        for (uint8_t b : le) v = (v << 8) | b;
        // Zero means the maximum for the width sent: 97 01 00 gives 256 and 97 02 00 00 gives
        // 65536.
        plain.le = v ? v : (le.size() == 1 ? 256 : 65536);
    }
    plainApdu = encodeCommand(plain);
    wipeBytes(plain.data);
    return true;
}

// An answer without data still gets a status object and a MAC: 69 82 grows to 4 + 10 + 2 = 16
// bytes.
Bytes PaceChip::wrap(const Bytes& plainResponse)
{
    EAC_CTX* ctx = static_cast<EAC_CTX*>(sm);
    if (!ctx || plainResponse.size() < 2 || !EAC_increment_ssc(ctx)) {
        closeChannel();
        return sw(0x69, 0x87);
    }
    Bytes data(plainResponse.begin(), plainResponse.end() - 2);
    Bytes objects;
    if (!data.empty()) {
        Buf plain = toBuf(data);
        Buf padded(EAC_add_iso_pad(ctx, plain.get()));
        Buf enc(padded ? EAC_encrypt(ctx, padded.get()) : nullptr);
        if (!enc) {
            closeChannel();
            return sw(0x69, 0x87);
        }
        // The same padding indicator that unwrap expects under tag 87.
        Bytes value{0x01};
        const Bytes cryptogram = fromBuf(enc.get());
        value.insert(value.end(), cryptogram.begin(), cryptogram.end());
        objects = tlv(0x87, value);
        wipeBytes(data);
    }
    const Bytes status = tlv(0x99, {plainResponse[plainResponse.size() - 2], plainResponse.back()});
    objects.insert(objects.end(), status.begin(), status.end());
    Buf toMac = toBuf(objects);
    Buf padded(EAC_add_iso_pad(ctx, toMac.get()));
    Buf mac(padded ? EAC_authenticate(ctx, padded.get()) : nullptr);
    if (!mac) {
        closeChannel();
        return sw(0x69, 0x87);
    }
    Bytes macValue = fromBuf(mac.get());
    macValue.resize(8);
    const Bytes macObject = tlv(0x8E, macValue);
    objects.insert(objects.end(), macObject.begin(), macObject.end());
    // The status is repeated in the clear at the end, as every response APDU must end in one; the
    // copy under tag 99 is the one the MAC covers.
    objects.push_back(plainResponse[plainResponse.size() - 2]);
    objects.push_back(plainResponse.back());
    return objects;
}

PaceCard::PaceCard(ChipConfig config, Bytes protectedFile)
    : paceChip(std::move(config)), fileContent(std::move(protectedFile))
{
    if (fileContent.empty()) {
        // The default of 300 bytes is longer than a short Le can request at once, so reading it
        // all takes several reads or an extended Le.
        for (int i = 0; i < 300; ++i) fileContent.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
}

Bytes PaceCard::transmit(const Bytes& apdu)
{
    // Logged before unwrapping, so protected commands appear in the log in protected form.
    received.push_back(apdu);
    if (paceChip.channelOpen()) {
        if (apdu.size() >= 4 && (apdu[0] & 0x0C) == 0x0C) {
            Bytes plain, error;
            if (!paceChip.unwrap(apdu, plain, error)) return error;
            return paceChip.wrap(dispatch(plain, true));
        }
        // A plain command ends the secure channel.
        paceChip.closeChannel();
    }
    return dispatch(apdu, false);
}

Bytes PaceCard::dispatch(const Bytes& apdu, bool secured)
{
    if (auto answer = paceChip.handle(apdu)) return *answer;
    Command c;
    if (!parseCommand(apdu, c)) return sw(0x67, 0x00);
    if ((c.cla & 0xE0) != 0x00) return sw(0x6E, 0x00);
    if (c.ins == 0xA4) {
        Bytes fid = c.data;
        // A path is reduced to its last file identifier: 3F 00 01 1C selects 01 1C.
        if (c.p1 == 0x08 && fid.size() >= 2) fid.erase(fid.begin(), fid.end() - 2);
        int target = -1;
        if (fid == Bytes{0x3F, 0x00} || (fid.empty() && c.p1 == 0x00))
            target = 0;
        else if (fid == Bytes{0x01, 0x1C})
            target = 1;
        else if (fid == Bytes{0x01, 0x01})
            target = 2;
        // A failed SELECT leaves the previous selection in place.
        if (target < 0) return sw(0x6A, 0x82);
        selected = target;
        // Returning here for the MF also covers an empty fid, which the code below would index.
        if ((c.p2 & 0x0C) == 0x0C || target == 0) return sw(0x90, 0x00);
        const size_t size = target == 1 ? paceChip.cardAccess().size() : fileContent.size();
        Bytes fcp = tlv(0x62, {0x80, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0x82, 0x01,
                               0x01, 0x83, 0x02, fid[0], fid[1]});
        fcp.push_back(0x90);
        fcp.push_back(0x00);
        return fcp;
    }
    if (c.ins == 0xB0) {
        if (c.p1 & 0x80) return sw(0x6A, 0x81);
        if (selected == 0) return sw(0x69, 0x86);
        // Selecting the protected file is open to all; only reading it requires the channel.
        if (selected == 2 && !secured) return sw(0x69, 0x82);
        const Bytes& file = selected == 1 ? paceChip.cardAccess() : fileContent;
        const size_t offset = static_cast<size_t>(((c.p1 & 0x7F) << 8) | c.p2);
        // An offset equal to the file size is allowed and yields 90 00 without data. Longer
        // requests are cut: offset 200 with Le 256 in a file of 300 returns 100 bytes.
        if (offset > file.size()) return sw(0x6B, 0x00);
        size_t count = c.le < 0 ? 0 : static_cast<size_t>(c.le);
        if (count > file.size() - offset) count = file.size() - offset;
        Bytes out(file.begin() + static_cast<long>(offset), file.begin() + static_cast<long>(offset + count));
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    }
    return sw(0x6D, 0x00);
}

}  // namespace vcard_pace
