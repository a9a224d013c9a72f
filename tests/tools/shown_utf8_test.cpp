// The tools' form of the shown-text rule (security::shownUtf8, no Qt) against the desktop
// programs' (security::shownText, on Qt's character data): the same text for every
// character, alone between two letters, and for texts that need the right-to-left
// isolate; and what stands for bytes that are no UTF-8.
#include <gtest/gtest.h>

#include <QString>

#include <string>

#include "security/shown_text.h"
#include "security/shown_utf8.h"

namespace {

using kelvanor::security::shownText;
using kelvanor::security::shownUtf8;

std::string viaQt(const std::string& utf8)
{
    return shownText(QString::fromUtf8(utf8.data(), int(utf8.size()))).toStdString();
}

std::string utf8Of(uint code)
{
    const QString one = code > 0xFFFF ? QString::fromUcs4(&code, 1) : QString(QChar(ushort(code)));
    return one.toStdString();
}

TEST(ShownUtf8, EveryCharacterAsTheDesktopShowsIt)
{
    int differ = 0;
    for (uint code = 0; code <= 0x10FFFF; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF) continue;  // no UTF-8 (below)
        const std::string text = "a" + utf8Of(code) + "b";
        const std::string mine = shownUtf8(text), qt = viaQt(text);
        if (mine == qt) continue;
        if (++differ <= 10) ADD_FAILURE() << std::hex << "U+" << code << ": " << mine << " | Qt: " << qt;
    }
    EXPECT_EQ(differ, 0);
}

TEST(ShownUtf8, Texts)
{
    const struct {
        const char* outside;
        const char* shown;
    } cases[] = {
        {"Virtual PCD 00 00", "Virtual PCD 00 00"},
        {"Bank \u202eredaeR\u202c <b>B</b> 00 00", "Bank [U+202E]redaeR[U+202C] <b>B</b> 00 00"},
        {"\u2066x\u2069 Zero\u200bWidth \x1b[31m", "[U+2066]x[U+2069] Zero[U+200B]Width [U+001B][31m"},
        {"tag\U000E0041 \U0001F512", "tag[U+E0041] \U0001F512"},
        {"\u05D1\u05E0\u05E7 42", "\u2068\u05D1\u05E0\u05E7 42\u2069"},
        {"nr \u0661\u0662\u202e", "\u2068nr \u0661\u0662[U+202E]\u2069"},
        // Bytes that are no UTF-8: each stands for U+FFFD.
        {"a\xff!", "a\uFFFD!"},
        {"\xc0\x80", "\uFFFD\uFFFD"},                      // overlong
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"x\xe2\x80", "x\uFFFD\uFFFD"},                    // cut
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outside);
        EXPECT_EQ(shownUtf8(c.outside), c.shown);
        EXPECT_EQ(viaQt(c.outside), c.shown);
    }
}

}  // namespace
