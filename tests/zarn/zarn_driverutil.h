// Helpers of the ZARN Driver tests and the benchmark: byte strings from text, the card
// models, and a container found by its PIN label.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cardlib/driver.h"

namespace zarndrv {

using bytes = std::vector<uint8_t>;
using container_ptr = std::shared_ptr<MW_Container>;

inline bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

struct Model {
    const char* name;
    CardProfile::card_type type;
};

// The container named "<token> (<label>)", or null.
inline container_ptr find(const std::vector<container_ptr>& list, const std::string& label)
{
    for (const auto& c : list)
        if (c->name.find("(" + label + ")") != std::string::npos) return c;
    return nullptr;
}

}  // namespace zarndrv
