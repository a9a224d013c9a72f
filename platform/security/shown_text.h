#pragma once
// Text from outside the program (a certificate's names, what a card holds, a reader's
// name as PC/SC gives it) as it is shown to a person: the text it is, whatever
// characters it carries. What is shown is never a key: the outside text itself stays
// what is stored, sent and looked up.
//
// One rule for every place that shows such text:
//  - each character that would act on the text rather than show (a control, C0, DEL
//    or C1 such as U+0085; a format character, every bidirectional control such as
//    U+202E or U+2066..U+2069 and the invisible ones such as U+FEFF, U+200B, U+00AD;
//    a line or paragraph separator, U+2028, U+2029; a lone surrogate) is replaced by
//    its code in brackets, "[U+202E]";
//  - a text that holds right-to-left characters (Hebrew, Arabic letters or digits) is
//    wrapped in a first-strong isolate, U+2068 ... U+2069, so it keeps its own order
//    and cannot reorder the text around it; any other text is left as it is.
// The result is plain text, for plain-text views only. Threads: any.
#include <QString>

namespace kelvanor {
namespace security {

QString shownText(const QString& outside);

}  // namespace security
}  // namespace kelvanor
