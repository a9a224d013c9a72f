// Stores arbitrary bytes as a card's response and logs it.
#include <cstddef>
#include <cstdint>

#include "apdu.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MW_APDU apdu(0x00, 0xB0, 0x00, 0x00, 0L);
    bool ok = apdu.setResponseAPDU_vector(SecureVector<unsigned char>(data, data + size));
    // Two bytes are the shortest valid answer, the status word alone: 90 00 must be accepted with
    // SW1 = 90 and SW2 = 00, a lone 90 refused.
    if (ok != (size >= 2)) __builtin_trap();
    if (ok && (apdu.SW1 != data[size - 2] || apdu.SW2 != data[size - 1])) __builtin_trap();
    if (ok && size > 2 && apdu.responseData.size() != size - 2) __builtin_trap();
    apdu.log(true, size > 0 && (data[0] & 1), true);
    // Runs after a refused response as well.
    apdu.appendResponseData(SecureVector<unsigned char>(data, data + size));
    return 0;
}
