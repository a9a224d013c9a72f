// File size from the card's answer to SELECT (FCP 62, FCI 6F, FMD 67), as the card
// controller reads it after every select, through the plain ISO command set and the
// ChipDoc one.
#include <cstddef>
#include <cstdint>

#include "CardController/Card/card.h"
#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MW_Card plain;
    static MW_Card_NXP_P60_ChipDoc_2_0 chipDoc;
    const SecureVector<unsigned char> answer(data, data + size);
    for (MW_Card* card : {static_cast<MW_Card*>(&plain), static_cast<MW_Card*>(&chipDoc)}) {
        unsigned long fileSize = 0x5A5A;
        int rc = card->parseFilesize(answer, &fileSize);
        // A size is only ever read from a template the answer starts with.
        if (rc == 0 && (size == 0 || (data[0] != 0x62 && data[0] != 0x6F && data[0] != 0x67))) __builtin_trap();
        if (card->parseFilesize(answer, nullptr) == 0) __builtin_trap();
    }
    return 0;
}
