// Writes the shown-text rule's character classes (shown_classes.h) as code-point ranges,
// the tables of shownUtf8 (shown_utf8.cpp), to the file named by its argument. Run at
// build time, so the tables come from the same Qt character data as shownText.
#include <cstdio>

#include "security/shown_classes.h"

namespace {

void writeRanges(std::FILE* out, const char* name, bool (*in)(uint))
{
    std::fprintf(out, "constexpr CodeRange %s[] = {\n", name);
    constexpr uint kLast = 0x10FFFF;
    for (uint code = 0; code <= kLast; ++code) {
        if (!in(code)) continue;
        const uint first = code;
        while (code < kLast && in(code + 1)) ++code;
        std::fprintf(out, "    {0x%X, 0x%X},\n", first, code);
    }
    std::fprintf(out, "};\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Made by shown_ranges_gen from Qt's character data (shown_classes.h); not edited.\n");
    writeRanges(out, "kActs", kelvanor::security::actsRatherThanShows);
    writeRanges(out, "kRightToLeft", kelvanor::security::rightToLeft);
    return std::fclose(out) == 0 ? 0 : 1;
}
