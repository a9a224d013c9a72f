// Benchmark (not a test): one PACE establishment and N protected APDU round
// trips, done by the library's terminal side and by OpenPACE's terminal side
// against in-process OpenPACE chips of the same configuration, in the same run,
// in turns (best of several rounds). Prints the times
// and the ratio library / OpenPACE.
//
//   securechannel_bench [round trips, default 1000] [PACE runs, default 20] [rounds, default 5]

#include <algorithm>
#include "../chipaccess.h"

#include <eac/eac.h>
#include <eac/objects.h>
#include <eac/pace.h>
#include <openssl/buffer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
const std::string kCan = "123456";

// Both sides build their chip from this function, so their times compare. Cipher 2, domain 13 and
// secret 2 also stand as literal bytes in openPacePace's MSE (the OID ending 04 02 02, 84 01 0D,
// 83 01 02), so a change here has to be repeated there.
vcard_pace::ChipConfig chipConfig()
{
    vcard_pace::ChipConfig c;
    c.cipher = 2;
    c.domain = 13;
    c.secrets = {{2, kCan}};
    return c;
}

double seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// --- the library ---------------------------------------------------------------

bool libraryRoundTrip(ChipAccess& access)
{
    // Reads 16 bytes at offset 0 of the file that LibrarySide::pace selected. sendApdu protects
    // the command and opens the answer because the channel is open, so responseData holds the
    // plain data here.
    MW_APDU read;
    read.setCLA(0);
    read.setINS(0xB0);
    read.setP1(0);
    read.setP2(0);
    read.setLe(16);
    return access.sendApdu(read) == 0 && read.SW1 == 0x90 && read.responseData.size() == 16;
}

// --- OpenPACE's terminal side ------------------------------------------------------

struct BufFree {
    void operator()(BUF_MEM* b) const { BUF_MEM_free(b); }
};
using Buf = std::unique_ptr<BUF_MEM, BufFree>;

Buf toBuf(const Bytes& v)
{
    Buf b(BUF_MEM_new());
    // BUF_MEM_grow also sets the length to v.size(). For an empty input data may still be null, so
    // the copy is skipped.
    BUF_MEM_grow(b.get(), v.size());
    if (!v.empty()) std::memcpy(b->data, v.data(), v.size());
    return b;
}

Bytes fromBuf(const BUF_MEM* b)
{
    return Bytes(reinterpret_cast<const uint8_t*>(b->data), reinterpret_cast<const uint8_t*>(b->data) + b->length);
}

// Values may be up to 255 bytes: below 0x80 the length is one byte, from there on 81 and one byte.
// A 65-byte curve point under tag 81 becomes 81 41 .., 67 bytes, and the outer object then starts
// 7C 43.
Bytes tlv(uint8_t tag, const Bytes& v)
{
    Bytes out{tag};
    if (v.size() >= 0x80) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// Value of the innermost object of a 7C answer (7C L tag L value 90 00).
Bytes dynamicValue(const Bytes& answer)
{
    // Expects a well-formed answer and checks neither tag. For 7C 43 82 41 .. the outer length
    // moves at to 2 and the inner tag to 3, answer[3] gives 65, and the value is the 65 bytes from
    // index 4. An outer length in the 81 form shifts all of this by one.
    size_t at = 1;
    at += answer[at] == 0x81 ? 2 : 1;
    at += 1;  // inner tag
    size_t length = answer[at];
    if (length == 0x81) {
        length = answer[at + 1];
        at += 2;
    } else {
        at += 1;
    }
    return Bytes(answer.begin() + static_cast<long>(at), answer.begin() + static_cast<long>(at + length));
}

Bytes generalAuthenticate(vcard_pace::PaceCard& card, uint8_t cla, const Bytes& data)
{
    // Header, Lc, the data and Le 00, laid out in one buffer of its final size.
    Bytes apdu(5 + data.size() + 1, 0x00);
    // P1, P2 and the closing Le keep the 00 the buffer was filled with. Lc is a single byte, so
    // data may hold at most 255 bytes; 7C 00 with class 10 goes out as 10 86 00 00 02 7C 00 00.
    apdu[0] = cla;
    apdu[1] = 0x86;
    apdu[4] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), apdu.begin() + 5);
    return card.transmit(apdu);
}

// Plays the terminal's part of PACE with generic mapping step by step. `ok` gathers the results,
// and the returned context, ready for protected commands, belongs to the caller, who frees it with
// EAC_CTX_clear_free.
EAC_CTX* openPacePace(vcard_pace::PaceCard& card)
{
    EAC_CTX* ctx = EAC_CTX_new();
    const Bytes& access = card.chip().cardAccess();
    if (!EAC_CTX_init_ef_cardaccess(access.data(), access.size(), ctx)) return nullptr;
    PACE_SEC* secret = PACE_SEC_new(kCan.data(), kCan.size(), PACE_CAN);
    // Lc 12 is 18 bytes: the protocol OID (80 0A and ten bytes), the password reference for the
    // CAN (83 01 02) and the domain parameters (84 01 0D, which is 13).
    Bytes mse = {0x00, 0x22, 0xC1, 0xA4, 0x12, 0x80, 0x0A, 0x04, 0x00, 0x7F, 0x00, 0x07,
                 0x02, 0x02, 0x04, 0x02, 0x02, 0x83, 0x01, 0x02, 0x84, 0x01, 0x0D};
    bool ok = card.transmit(mse) == Bytes{0x90, 0x00};
    // Class 10 marks a chained command, so the first three steps carry it and the last one, with
    // the token, goes out with class 00. The empty 7C asks for the encrypted nonce.
    Bytes answer = generalAuthenticate(card, 0x10, {0x7C, 0x00});
    Buf z = toBuf(dynamicValue(answer));
    ok = ok && PACE_STEP2_dec_nonce(ctx, secret, z.get());
    Buf mapping(PACE_STEP3A_generate_mapping_data(ctx));
    answer = generalAuthenticate(card, 0x10, tlv(0x7C, tlv(0x81, fromBuf(mapping.get()))));
    Buf chipMapping = toBuf(dynamicValue(answer));
    ok = ok && PACE_STEP3A_map_generator(ctx, chipMapping.get());
    // The ephemeral key pair lives on the mapped generator, so it can only be made after
    // PACE_STEP3A_map_generator has taken in the chip's mapping data.
    Buf ephemeral(PACE_STEP3B_generate_ephemeral_key(ctx));
    answer = generalAuthenticate(card, 0x10, tlv(0x7C, tlv(0x83, fromBuf(ephemeral.get()))));
    Buf chipKey = toBuf(dynamicValue(answer));
    ok = ok && PACE_STEP3B_compute_shared_secret(ctx, chipKey.get()) && PACE_STEP3C_derive_keys(ctx);
    // The terminal's token is a MAC over the chip's ephemeral public key, which is why chipKey is
    // passed again once the keys are derived.
    Buf token(PACE_STEP3D_compute_authentication_token(ctx, chipKey.get()));
    answer = generalAuthenticate(card, 0x00, tlv(0x7C, tlv(0x85, fromBuf(token.get()))));
    Buf chipToken = toBuf(dynamicValue(answer));
    // Only a result of exactly 1 counts as a matching token. After that the PACE keys become the
    // ones for protected messages and the counter restarts at zero, so the first command runs
    // under 1 and its answer under 2.
    ok = ok && PACE_STEP3D_verify_authentication_token(ctx, chipToken.get()) == 1 &&
         EAC_CTX_set_encryption_ctx(ctx, EAC_ID_PACE) && EAC_reset_ssc(ctx);
    PACE_SEC_clear_free(secret);
    if (!ok) {
        EAC_CTX_clear_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The counter steps once before the command and once before the answer is checked, in time with
// the chip. Leaving out either step would make the next MAC fail.
bool openPaceRoundTrip(vcard_pace::PaceCard& card, EAC_CTX* ctx)
{
    // READ BINARY 00 B0 00 00 10 protected: DO97 and DO8E.
    EAC_increment_ssc(ctx);
    Buf header = toBuf({0x0C, 0xB0, 0x00, 0x00});
    // The header is padded to a whole block by itself before DO97 follows, and the sum is padded
    // again: 4 bytes become 16, 16 + 3 = 19 become 32. The MAC is made over those 32 bytes.
    Buf paddedHeader(EAC_add_iso_pad(ctx, header.get()));
    Bytes m = fromBuf(paddedHeader.get());
    const Bytes do97 = {0x97, 0x01, 0x10};
    m.insert(m.end(), do97.begin(), do97.end());
    Buf toMac = toBuf(m);
    Buf padded(EAC_add_iso_pad(ctx, toMac.get()));
    Buf mac(EAC_authenticate(ctx, padded.get()));
    // Lc 0D counts DO97 (3 bytes) and DO8E (2 + 8). Only the first 8 bytes of the MAC are sent,
    // and the 00 pushed last is Le.
    Bytes apdu = {0x0C, 0xB0, 0x00, 0x00, 0x0D, 0x97, 0x01, 0x10, 0x8E, 0x08};
    apdu.insert(apdu.end(), mac->data, mac->data + 8);
    apdu.push_back(0x00);
    const Bytes answer = card.transmit(apdu);

    // 87 L 01 cryptogram, 99 02 SW, 8E 08 MAC, SW.
    EAC_increment_ssc(ctx);
    if (answer.size() < 4 || answer[0] != 0x87) return false;
    // 16 plain bytes are padded to 32, so the answer starts 87 21 01: do87Length is 2 + 33 = 35,
    // macAt is 39 after the 4 bytes of DO99, and at least 51 bytes are needed for DO8E and the
    // status word.
    const size_t do87Length = 2 + answer[1];
    const size_t macAt = do87Length + 4;
    if (answer.size() < macAt + 12) return false;
    // The answer's MAC covers DO87 and DO99 alone; unlike the command there is no header in front.
    Buf covered = toBuf(Bytes(answer.begin(), answer.begin() + static_cast<long>(macAt)));
    Buf paddedCovered(EAC_add_iso_pad(ctx, covered.get()));
    Buf theirMac =
        toBuf(Bytes(answer.begin() + static_cast<long>(macAt + 2), answer.begin() + static_cast<long>(macAt + 10)));
    if (EAC_verify_authentication(ctx, paddedCovered.get(), theirMac.get()) != 1) return false;
    // Starts at 3 to pass the tag, the length and the padding indicator 01, leaving just the
    // cipher blocks.
    Buf cryptogram = toBuf(Bytes(answer.begin() + 3, answer.begin() + static_cast<long>(do87Length)));
    Buf decrypted(EAC_decrypt(ctx, cryptogram.get()));
    Buf data(decrypted ? EAC_remove_iso_pad(decrypted.get()) : nullptr);
    return data && data->length == 16;
}

// One side of the comparison: a channel to its own chip, timed in blocks.
struct LibrarySide {
    vcard_pace::PaceCard card{chipConfig()};
    MW_PaceController::pace_params params;
    // access keeps references to card and params, so it has to be declared after both.
    ChipAccess access{card, params};

    // Mean time of one PACE run, in seconds (leaves the last channel open).
    double pace(int runs)
    {
        const auto start = Clock::now();
        for (int i = 0; i < runs; ++i) {
            // With the flag still set, open would wrap its first commands under the keys of the
            // previous run. open sets it again once PACE succeeds.
            access.channel = false;
            if (access.open(kCan, DRIVER::PASSWORD_CAN) != 0) return -1;
        }
        // The time is taken before the SELECT below, which is preparation for trips and no part of
        // PACE.
        const double t = seconds(start) / runs;
        MW_APDU select = command("00A4020C020101");
        return access.sendApdu(select) == 0 ? t : -1;
    }
    // Returns the total for n round trips, not a mean as pace does, and -1 at the first failure.
    // Needs the open channel and the selected file that pace leaves behind.
    double trips(int n)
    {
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i)
            if (!libraryRoundTrip(access)) return -1;
        return seconds(start);
    }
};

struct OpenPaceSide {
    vcard_pace::PaceCard card{chipConfig()};
    EAC_CTX* ctx = nullptr;
    ~OpenPaceSide() { EAC_CTX_clear_free(ctx); }

    double pace(int runs)
    {
        const auto start = Clock::now();
        for (int i = 0; i < runs; ++i) {
            // Null in the first run. openPacePace returns null on failure, so after a failed run
            // the destructor does not free an old context twice.
            EAC_CTX_clear_free(ctx);
            // The next run starts with plain commands, so the chip's channel from the run before
            // is closed directly, without a command on the wire.
            card.chip().closeChannel();
            ctx = openPacePace(card);
            if (!ctx) return -1;
        }
        const double t = seconds(start) / runs;
        // Protected SELECT of the data file (a plain one would end the channel).
        EAC_increment_ssc(ctx);
        Buf header = toBuf({0x0C, 0xA4, 0x02, 0x0C});
        Buf paddedHeader(EAC_add_iso_pad(ctx, header.get()));
        Buf fid = toBuf({0x01, 0x01});
        Buf paddedFid(EAC_add_iso_pad(ctx, fid.get()));
        Buf enc(EAC_encrypt(ctx, paddedFid.get()));
        // The 2-byte file identifier is padded and encrypted to 16 bytes, so DO87 is 87 11 01 and
        // the cryptogram, 19 bytes. Lc below is then 19 + 10 = 29.
        Bytes do87 = {0x87, static_cast<uint8_t>(enc->length + 1), 0x01};
        do87.insert(do87.end(), enc->data, enc->data + enc->length);
        Bytes m = fromBuf(paddedHeader.get());
        m.insert(m.end(), do87.begin(), do87.end());
        Buf toMac = toBuf(m);
        Buf padded(EAC_add_iso_pad(ctx, toMac.get()));
        Buf mac(EAC_authenticate(ctx, padded.get()));
        // Header, DO'87', DO'8E' and Le, laid out in one buffer of its final size.
        Bytes apdu(5 + do87.size() + 10 + 1, 0x00);
        const uint8_t selectHeader[] = {0x0C, 0xA4, 0x02, 0x0C, static_cast<uint8_t>(do87.size() + 10)};
        auto at = std::copy(std::begin(selectHeader), std::end(selectHeader), apdu.begin());
        at = std::copy(do87.begin(), do87.end(), at);
        *at++ = 0x8E;
        *at++ = 0x08;
        std::copy(mac->data, mac->data + 8, at);
        card.transmit(apdu);
        // The answer is not examined, but it used up a counter value on the chip. Without this
        // step the first round trip would be one behind.
        EAC_increment_ssc(ctx);
        return t;
    }
    double trips(int n)
    {
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i)
            if (!openPaceRoundTrip(card, ctx)) return -1;
        return seconds(start);
    }
};

// A negative current means nothing was measured yet, so the first value is taken as it is. The -1
// of a failed run must not get here, as it would pass for the fastest; main returns before that.
double best(double current, double measured)
{
    return current < 0 || measured < current ? measured : current;
}

}  // namespace

// The two sides run in turns, `rounds` times, and each keeps its best time:
// load from other processes then slows both alike instead of whichever side
// happened to run during it.
int main(int argc, char** argv)
{
    // atoi gives 0 for text that is no number, so such an argument ends in the usage message
    // below.
    const int trips = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (trips < 1 || runs < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: securechannel_bench [round trips] [PACE runs] [rounds]\n");
        return 2;
    }

    // Chips and sides are built once, outside the timed blocks, and serve all rounds.
    LibrarySide library;
    OpenPaceSide openPace;
    double libraryPaceTime = -1, openPaceTime = -1, libraryTrips = -1, openPaceTrips = -1;
    for (int r = 0; r < rounds; ++r) {
        // pace has to run before trips in every round: it opens the channel and selects the file
        // that the round trips read.
        const double lp = library.pace(runs);
        const double op = openPace.pace(runs);
        if (lp < 0 || op < 0) {
            std::fprintf(stderr, "%s PACE failed\n", lp < 0 ? "library" : "OpenPACE");
            return 1;
        }
        const double lt = library.trips(trips);
        const double ot = openPace.trips(trips);
        if (lt < 0 || ot < 0) {
            std::fprintf(stderr, "%s round trip failed\n", lt < 0 ? "library" : "OpenPACE");
            return 1;
        }
        libraryPaceTime = best(libraryPaceTime, lp);
        openPaceTime = best(openPaceTime, op);
        libraryTrips = best(libraryTrips, lt);
        openPaceTrips = best(openPaceTrips, ot);
    }

    // The algorithm and curve names are fixed text, so they must follow chipConfig when it
    // changes.
    std::printf("PACE establishment (AES-128, brainpoolP256r1), mean of %d runs, best of %d rounds:\n", runs, rounds);
    std::printf("  library  %8.3f ms\n  OpenPACE %8.3f ms\n  ratio    %8.2f\n", libraryPaceTime * 1e3,
                openPaceTime * 1e3, libraryPaceTime / openPaceTime);
    std::printf("%d protected READ BINARY round trips, best of %d rounds:\n", trips, rounds);
    // These are totals for all round trips of a block, not times per trip. A ratio above 1 means
    // the library is the slower side.
    std::printf("  library  %8.3f ms\n  OpenPACE %8.3f ms\n  ratio    %8.2f\n", libraryTrips * 1e3, openPaceTrips * 1e3,
                libraryTrips / openPaceTrips);
    std::printf("(both sides talk to an in-process OpenPACE chip of their own; its work is in both times)\n");
    return 0;
}
