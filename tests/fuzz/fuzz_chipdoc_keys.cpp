// The ChipDoc command set's converters of card answers: the RSA and EC public keys
// (to a SubjectPublicKeyInfo) and the three Diffie-Hellman domain answers. The first
// byte picks the converter; for the domain it also splits the rest in three.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "fuzz_common.h"

namespace {

using Chip = MW_Card_NXP_P60_ChipDoc_2_0;
using Bytes = std::vector<unsigned char>;

// A converter gives nothing or one whole DER SEQUENCE, never anything else.
bool oneDerSequence(const Bytes& der)
{
    if (der.empty()) return true;
    if (der.size() < 2 || der[0] != 0x30) return false;
    size_t length = der[1];
    size_t header = 2;
    if (length & 0x80) {
        size_t count = length & 0x7F;
        if (count == 0 || count > 4 || der.size() < 2 + count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
        header += count;
    }
    return der.size() == header + length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const Bytes body(data + 1, data + size);
    switch (data[0] % 3) {
        case 0:
        case 1: {
            MW_APDU answer;
            answer.setResponseData(SecureVector<unsigned char>(body));
            answer.setSW1(0x90);
            const Bytes spki = data[0] % 3 == 0 ? Chip::convertPubKeyRSA(answer) : Chip::convertPubKeyEC(answer);
            if (!oneDerSequence(spki)) __builtin_trap();
            break;
        }
        default: {
            // Two cut points from the next two bytes.
            if (body.size() < 2) return 0;
            const Bytes rest(body.begin() + 2, body.end());
            const size_t a = rest.empty() ? 0 : body[0] % (rest.size() + 1);
            const size_t b = rest.empty() ? 0 : a + body[1] % (rest.size() - a + 1);
            Bytes first(rest.begin(), rest.begin() + a), second(rest.begin() + a, rest.begin() + b),
                third(rest.begin() + b, rest.end());
            const auto three = Chip::convertDiffieHellmanDomain(first, second, third);
            if (!three.empty() && three.size() != 3) __builtin_trap();
            for (const Bytes& value : three) {
                if (value.size() > rest.size()) __builtin_trap();
            }
            Chip::convertDiffieHellmanDomainHellper(first);
            break;
        }
    }
    return 0;
}
