// The data-group parser on any bytes: each group in turn gets the whole input, then
// the input is cut into the five groups at the positions its first bytes name. No
// crash, no read past the input, and a photo is always a part of DG2 starting at
// the JPEG marker.
#include <QByteArray>

#include <cstdint>
#include <cstdlib>

#include "card_parser.h"

namespace {

const char* const kGroups[] = {"DG1", "DG2", "DG11", "DG12", "DG13"};

void check(DGParser& p)
{
    (void)p.icaoData();
    const QByteArray photo = p.photo();
    if (photo.isEmpty()) return;
    const QByteArray dg2 = p.group("DG2");
    if (!photo.startsWith("\xFF\xD8") || dg2.indexOf(photo) < 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray in(reinterpret_cast<const char*>(data), static_cast<int>(size));
    for (const char* g : kGroups) {
        DGParser p;
        p.loadDg(g, in);
        check(p);
    }
    if (size < 5) return 0;
    DGParser p;
    int at = 5;
    for (int i = 0; i < 5; ++i) {
        const int len = data[i];
        p.loadDg(kGroups[i], in.mid(at, len));
        at += len;
    }
    check(p);
    p.clearDg();
    check(p);
    return 0;
}
