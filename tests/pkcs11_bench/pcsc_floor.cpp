// The floor of the PKCS#11 benchmark's signatures (not a test): what a signature on the
// virtual ZARN card costs over pcscd at the least, the card's own signing and one pcscd
// round trip for the one command the card needs (PSO COMPUTE DIGITAL SIGNATURE with the
// environment still set). Its own PC/SC connection and OpenPACE's terminal, no card
// library: PACE with the CAN, the "Non-Qualified" application DF 1A, its PIN, then for
// each kind the key (reference 2 or 3) that signs, MSE SET once and N PSOs timed.
//
//   pcsc_floor --reader NAME --can CAN --pin PIN [--count N]
//
// Prints "RESULT floor_ec_ms x" and "RESULT floor_rsa_ms x"; exit 1 when a key or a
// command is refused (a floor that signs nothing means nothing). Also "RESULT floor_login_ms x":
// PACE, the two SELECTs and the VERIFY of this fresh process (OpenSSL's first use in it counted
// in), the floor of a login phase that is given the CAN. And "RESULT floor_verify_sign_ms x":
// a PIN verification and an EC signature, N rounds of one reader transaction each holding
// the commands such a round cannot do without (VERIFY FF to end the PIN's verification,
// VERIFY, MSE SET, PSO), the floor of a client that logs in again before each signature.
#include <openssl/obj_mac.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "paceterminal.h"
#include "pcsc_client.h"
#include "vcard.h"
#include "zarn.h"
#include "zarn_testutil.h"

using namespace zarntest;

namespace {

uint16_t sw(const Bytes& answer)
{
    return answer.size() >= 2 ? vcard::statusWord(answer) : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string reader, can, pin;
    unsigned count = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--reader")
            reader = argv[i + 1];
        else if (a == "--can")
            can = argv[i + 1];
        else if (a == "--pin")
            pin = argv[i + 1];
        else if (a == "--count")
            count = static_cast<unsigned>(std::stoul(argv[i + 1]));
    }
    if (reader.empty() || can.empty() || pin.empty() || count == 0) {
        std::fprintf(stderr, "usage: pcsc_floor --reader NAME --can CAN --pin PIN [--count N]\n");
        return 2;
    }
    rig::Connection link;
    if (link.connect(reader) != SCARD_S_SUCCESS) {
        std::fprintf(stderr, "pcsc_floor: cannot connect to %s\n", reader.c_str());
        return 1;
    }
    const auto loginStart = std::chrono::steady_clock::now();
    vcard::zarn::PaceTerminal terminal([&](const Bytes& c) {
        Bytes r;
        return link.transmit(c, r) == SCARD_S_SUCCESS ? r : Bytes{};
    });
    if (terminal.establish(can) != vcard::SW_OK) {
        std::fprintf(stderr, "pcsc_floor: PACE failed\n");
        return 1;
    }
    const Bytes hash = sha256(ascii("floor"));
    const bool ready = sw(terminal.send(cat({hex("00A4040C0A"), vcard::zarn::sscdAid()}))) == vcard::SW_OK &&
                       sw(terminal.send(hex("00A4010C02DF1A"))) == vcard::SW_OK &&
                       sw(terminal.send(verifyApdu(vcard::zarn::PIN_NON_QUALIFIED, pin))) == vcard::SW_OK;
    if (!ready) {
        std::fprintf(stderr, "pcsc_floor: DF 1A or its PIN refused\n");
        return 1;
    }
    std::printf("RESULT floor_login_ms %.3f\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loginStart).count());
    int failed = 0;
    uint8_t ecRef = 0;
    for (const int nid : {NID_X9_62_prime256v1, 0}) {
        // Extended Le for RSA: the signature and its secure-messaging objects in one answer.
        const Bytes shortPso = psoSign(nid, hash);
        const Bytes pso = nid ? shortPso
                              : cat({Bytes(shortPso.begin(), shortPso.begin() + 4),
                                     {0x00, 0x00, shortPso[4]},
                                     Bytes(shortPso.begin() + 5, shortPso.end() - 1),
                                     {0x00, 0x00}});
        bool found = false;
        for (uint8_t ref : {0x02, 0x03}) {
            if (sw(terminal.send(mseSign(nid, ref))) == vcard::SW_OK && sw(terminal.send(pso)) == vcard::SW_OK) {
                found = true;
                if (nid) ecRef = ref;
                break;
            }
        }
        if (!found) {
            std::fprintf(stderr, "pcsc_floor: no %s key signs\n", nid ? "EC" : "RSA");
            ++failed;
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < count; ++i) {
            if (sw(terminal.send(pso)) != vcard::SW_OK) {
                std::fprintf(stderr, "pcsc_floor: PSO refused\n");
                return 1;
            }
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("RESULT floor_%s_ms %.2f\n", nid ? "ec" : "rsa", ms / count);
    }
    if (ecRef != 0) {
        const int nid = NID_X9_62_prime256v1;
        const Bytes logout = {0x00, 0x20, 0xFF, vcard::zarn::PIN_NON_QUALIFIED};
        const Bytes verify = verifyApdu(vcard::zarn::PIN_NON_QUALIFIED, pin);
        const Bytes mse = mseSign(nid, ecRef);
        const Bytes pso = psoSign(nid, hash);
        const auto t0 = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < count; ++i) {
            if (link.beginTransaction() != SCARD_S_SUCCESS) {
                std::fprintf(stderr, "pcsc_floor: no transaction\n");
                return 1;
            }
            const bool signedOne = sw(terminal.send(logout)) == vcard::SW_OK &&
                                   sw(terminal.send(verify)) == vcard::SW_OK &&
                                   sw(terminal.send(mse)) == vcard::SW_OK && sw(terminal.send(pso)) == vcard::SW_OK;
            link.endTransaction();
            if (!signedOne) {
                std::fprintf(stderr, "pcsc_floor: a verification and signature round was refused\n");
                return 1;
            }
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("RESULT floor_verify_sign_ms %.3f\n", ms / count);
    }
    link.disconnect(SCARD_LEAVE_CARD);
    return failed ? 1 : 0;
}
