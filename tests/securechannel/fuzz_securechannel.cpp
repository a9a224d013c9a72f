// libFuzzer target: card answers the secure channel parses, taken from
// untrusted bytes. The first byte picks the parser: EF.CardAccess, a protected
// response on an AES or a 3DES session, or a General Authenticate answer.

#include "CardController/Protocols/pacecontroller.h"
#include "Protocols/pacev2.h"
#include "Protocols/securemessaging.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Fixed keys make each input reproducible. Cipher 1 gets 16-byte keys and an 8-byte counter; from
// 2 up the key grows by 8 bytes a step (2: 16, 3: 24, 4: 32) with a 16-byte counter. resize fills
// the counter with zeros.
MW_SecureMessaging::sm_params session(int cipher)
{
    MW_SecureMessaging::sm_params p;
    p.cipher = cipher;
    const size_t keyLength = cipher == 1 ? 16 : 16 + 8 * static_cast<size_t>(cipher - 2);
    for (size_t i = 0; i < keyLength; ++i) {
        p.encKey.push_back(static_cast<unsigned char>(i));
        p.macKey.push_back(static_cast<unsigned char>(0xA0 + i));
    }
    p.ssc.resize(cipher == 1 ? 8 : 16);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The mode byte must exist; the input after it may be empty, and the parsers get it that way
    // too.
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 4;
    const std::vector<unsigned char> input(data + 1, data + size);
    SecureVector<unsigned char> secure(input);
    switch (mode) {
        case 0: {
            MW_Pace pace;
            MW_PaceController::pace_params params;
            // The result is ignored on purpose of coverage: mseSet also runs on the parameters a
            // refused EF.CardAccess leaves behind.
            pace.selectPaceParams(&params, input);
            SecureVector<unsigned char> mse;
            pace.mseSet(&params, mse);
            break;
        }
        case 1:
        case 2: {
            // Mode 1 takes cipher 2 (AES), mode 2 cipher 1 (3DES).
            MW_SecureMessaging::sm_params p = session(mode == 1 ? 2 : 1);
            MW_APDU response, plain;
            response.setResponseAPDU_vector(secure);
            MW_SecureMessaging::smFreeAPDU(&p, response, plain);
            break;
        }
        default: {
            // Nonce, mapping and key-agreement answers on brainpoolP256r1.
            MW_Pace pace;
            MW_PaceController::pace_params params;
            const std::vector<unsigned char> can = {'1', '2', '3', '4', '5', '6'};
            const std::vector<unsigned char> access = {0x31, 0x14, 0x30, 0x12, 0x06, 0x0A, 0x04, 0x00,
                                                       0x7F, 0x00, 0x07, 0x02, 0x02, 0x04, 0x02, 0x02,
                                                       0x02, 0x01, 0x02, 0x02, 0x01, 0x0D};
            SecureVector<unsigned char> out;
            // Brings the run to the point where a nonce is expected, using constant values only;
            // the fuzzed bytes come in afterwards.
            if (pace.verifySecret(&params, can, DRIVER::PASSWORD_CAN) || pace.selectPaceParams(&params, access) ||
                pace.mseSet(&params, out))
                break;
            // The same bytes serve as nonce answer and as mapping answer, each in its own copy.
            // mappingNonce is reached only when decryptNonce accepted them.
            SecureVector<unsigned char> answer(secure);
            if (pace.decryptNonce(&params, answer) != 0) break;
            out.clear();
            if (pace.prepareMappingNonce(out) != 0) break;
            SecureVector<unsigned char> mapping(secure);
            pace.mappingNonce(mapping);
            break;
        }
    }
    return 0;
}
