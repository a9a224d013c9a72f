/*
 * Turns key algorithm ids into names and back through one table expanded from the header's list,
 * and tests whether a session's algorithm covers another.
 */
#include "ctk/algorithms.h"

#include <algorithm>

namespace kelvanor {
namespace ctk {
namespace {

struct AlgorithmRow {
    KeyAlgorithm id;
    const char* name;
};

// Rows and enumerators expand from the same list, so a row's index equals its id's value;
// keyAlgorithmName indexes by it.
constexpr AlgorithmRow kAlgorithms[] = {
#define KELVANOR_CTK_ROW(name) {KeyAlgorithm::name, #name},
    KELVANOR_CTK_KEY_ALGORITHMS(KELVANOR_CTK_ROW)
#undef KELVANOR_CTK_ROW
};

static_assert(sizeof kAlgorithms / sizeof kAlgorithms[0] == kKeyAlgorithmCount, "the platform has 76 algorithms");

}  // namespace

const std::array<KeyAlgorithm, kKeyAlgorithmCount>& allKeyAlgorithms()
{
    static const std::array<KeyAlgorithm, kKeyAlgorithmCount> all = [] {
        std::array<KeyAlgorithm, kKeyAlgorithmCount> a{};
        for (std::size_t i = 0; i < kKeyAlgorithmCount; ++i) a[i] = kAlgorithms[i].id;
        return a;
    }();
    return all;
}

std::string keyAlgorithmName(KeyAlgorithm algorithm)
{
    // A negative value wraps to a huge index, so the one upper-bound check rejects it too.
    auto index = static_cast<std::size_t>(algorithm);
    if (index >= kKeyAlgorithmCount) return {};
    return kAlgorithms[index].name;
}

std::optional<KeyAlgorithm> keyAlgorithmFromName(const std::string& name)
{
    for (const auto& row : kAlgorithms)
        if (name == row.name) return row.id;
    return std::nullopt;
}

bool TokenKeyAlgorithm::supportsAlgorithm(KeyAlgorithm other) const
{
    // Only the listed conversions count; they are not followed further.
    return isAlgorithm(other) || std::find(convertibleTo_.begin(), convertibleTo_.end(), other) != convertibleTo_.end();
}

}  // namespace ctk
}  // namespace kelvanor
