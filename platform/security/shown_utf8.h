#pragma once
// The shown-text rule of shown_text.h over UTF-8 text, for the programs that link no Qt
// (the command-line tools, which go in the module's package): the same characters act
// and the same ones are right-to-left (its tables are made at build time from the
// classes shownText asks, shown_classes.h), so shownUtf8(x) is shownText(x) in UTF-8.
// A byte that starts no valid UTF-8 sequence (a stray continuation byte, a cut, overlong
// or surrogate sequence, one past U+10FFFF) stands for U+FFFD, as it does in the QString
// the desktop programs make of such text. Threads: any.
#include <string>
#include <string_view>

namespace kelvanor {
namespace security {

std::string shownUtf8(std::string_view outside);

}  // namespace security
}  // namespace kelvanor
