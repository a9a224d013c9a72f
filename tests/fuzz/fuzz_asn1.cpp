// Parses arbitrary bytes with both BER-TLV parsers, searches the trees, changes a
// value and encodes them again.
#include <cstddef>
#include <cstdint>

#include "asn1.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bytes input(data, data + size);
    for (bool fast : {true, false}) {
        std::vector<MW_ASN1::item> items;
        int rv = MW_ASN1::deserialize(items, input, fast);
        if (items.empty()) continue;
        // Paths built from the input's own first tags.
        bytes path = items.front().tag;
        if (!items.front().children.empty()) {
            const bytes& t = items.front().children.front().tag;
            path.insert(path.end(), t.begin(), t.end());
        }
        std::vector<MW_ASN1::item> found;
        MW_ASN1::getData(items, path, found);
        MW_ASN1::item one;
        MW_ASN1::getData(items.front(), path, one);
        MW_ASN1::modifyTag(items.front(), path, bytes{0x01, 0x02}, 0);
        bytes encoded = MW_ASN1::serialize(items);
        if (rv == 0) {
            // What the encoder writes the fast parser reads back.
            std::vector<MW_ASN1::item> again;
            if (MW_ASN1::deserialize(again, encoded, true) != 0) __builtin_trap();
        }
        MW_ASN1::getLength(input, fast);
    }
    return 0;
}
