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

// A generated key pair, with the template fields the driver asks for.
struct Generated {
    MW_PrivKeyObject privT;
    MW_PubKeyObject pubT;
    MW_Object* priv = nullptr;
    MW_Object* pub = nullptr;
};

inline long generate(Driver& driver, const container_ptr& c, int nid, uint64_t bits, uint8_t id, Generated& g)
{
    g.privT.keyType = g.pubT.keyType = nid ? MW_Object::KEY_EC : MW_Object::KEY_RSA;
    g.privT.curve = g.pubT.curve = nid;
    g.privT.keySize = g.pubT.keySize = bits;
    g.privT.label = g.pubT.label = "generated";
    g.privT.id = g.pubT.id = {0x4B, id};
    g.privT.usage = MW_Object::KEY_USAGE_SIGN;
    return driver.generateKeyPair(c, &g.privT, &g.pubT, &g.priv, &g.pub);
}

}  // namespace zarndrv
