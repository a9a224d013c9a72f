/*
 * Walks UTF-16 text once by code point, bracketing characters that act and noting whether a shown
 * one is right-to-left, which decides the wrapping at the end.
 */
#include "security/shown_text.h"

#include "security/shown_classes.h"

namespace kelvanor {
namespace security {
namespace {

constexpr char16_t kFirstStrongIsolate = 0x2068;
constexpr char16_t kPopDirectionalIsolate = 0x2069;

}  // namespace

QString shownText(const QString& outside)
{
    QString shown;
    shown.reserve(outside.size());
    bool isolate = false;
    for (int i = 0; i < outside.size(); ++i) {
        uint code = outside.at(i).unicode();
        int units = 1;
        // A lone surrogate fails this test, keeps its own code and is bracketed below; D83D DE00
        // joins into 1F600.
        if (QChar::isHighSurrogate(code) && i + 1 < outside.size() && outside.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(outside.at(i), outside.at(i + 1));
            units = 2;
        }
        if (actsRatherThanShows(code)) {
            shown += QStringLiteral("[U+") + QString::number(code, 16).toUpper().rightJustified(4, QLatin1Char('0')) +
                     QLatin1Char(']');
        } else {
            isolate = isolate || rightToLeft(code);
            shown += outside.mid(i, units);
        }
        i += units - 1;
    }
    // Added after the loop, which would have bracketed these marks; an outside U+2069 is already
    // text and cannot close the isolate.
    if (isolate) shown = QChar(kFirstStrongIsolate) + shown + QChar(kPopDirectionalIsolate);
    return shown;
}

}  // namespace security
}  // namespace kelvanor
