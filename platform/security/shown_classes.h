#pragma once
// The two character classes of the shown-text rule (shown_text.h), from Qt's character
// data: a character that acts on the text rather than shows, and a right-to-left one.
// shownText asks them of each character; shown_ranges_gen writes them out as code-point
// ranges for shownUtf8 (shown_utf8.h), so both forms of the rule agree on every
// character. Internal to platform/security.
#include <QChar>

namespace kelvanor {
namespace security {

inline bool actsRatherThanShows(uint code)
{
    switch (QChar::category(code)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph: return true;
        default: return false;
    }
}

inline bool rightToLeft(uint code)
{
    const QChar::Direction d = QChar::direction(code);
    return d == QChar::DirR || d == QChar::DirAL || d == QChar::DirAN;
}

}  // namespace security
}  // namespace kelvanor
