// Reads arbitrary bytes as a command APDU, then encodes, measures, chains and logs it.
#include <cstddef>
#include <cstdint>

#include "apdu.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MW_APDU apdu;
    if (!apdu.setAPDU_vector(SecureVector<unsigned char>(data, data + size))) return 0;
    SecureVector<unsigned char> encoded = apdu.getAPDU_vector();
    if (static_cast<long>(encoded.size()) != apdu.encodedSize()) __builtin_trap();
    apdu.size();
    apdu.log(false, size > 0 && (data[0] & 1), true);
    unsigned long chunk = size > 0 ? data[size - 1] : 0;
    std::vector<MW_APDU> pieces = apdu.commandChain(chunk);
    size_t total = 0;
    for (MW_APDU& piece : pieces) {
        total += piece.data.size();
        piece.getAPDU_vector();
    }
    if (total != apdu.data.size()) __builtin_trap();
    // A command read from its own encoding encodes to the same bytes.
    if (!encoded.empty()) {
        MW_APDU again;
        if (!again.setAPDU_vector(encoded)) __builtin_trap();
        again.extended = apdu.extended;
        if (again.getAPDU_vector() != encoded) __builtin_trap();
    }
    return 0;
}
