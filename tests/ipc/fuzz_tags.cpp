// libFuzzer target for the tag text reader: Common::parseTags must read every input
// exactly as the reader's rule, followed step by step, does (the plain scan below,
// which searches the text again for every opening tag: quadratic, fine for inputs of
// a few kilobytes).
#include <cstdint>
#include <cstdlib>

#include "common.h"

namespace {

QMap<QByteArray, QByteArray> plainScan(const QByteArray& text)
{
    QMap<QByteArray, QByteArray> out;
    int pos = 0;
    for (;;) {
        const int a = text.indexOf('<', pos);
        const int b = a < 0 ? -1 : text.indexOf('>', a);
        if (a >= 0 && b >= 0) {
            const QByteArray key = text.mid(a + 1, b - a - 1);
            const QByteArray close = "</" + key + ">";
            const int c = text.indexOf(close, b + 1);
            if (c >= 0) {
                out.insert(Common::unescapeTagText(key), Common::unescapeTagText(text.mid(b + 1, c - b - 1)));
                pos = std::max(pos, c + close.size() - 1);
            }
        }
        if (pos >= text.size()) break;
        ++pos;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    if (Common::parseTags(input) != plainScan(input)) std::abort();
    return 0;
}
