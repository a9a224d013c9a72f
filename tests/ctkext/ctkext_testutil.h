#pragma once
// Helpers of the token extension tests: a key pair generated on a virtual card
// through a Driver of its own, with a certificate over it (made by the openssl CLI)
// imported next to it, and the token host with the extension over in-memory slots.
#include <openssl/obj_mac.h>

#include <memory>
#include <string>
#include <vector>

#include "cardlib/driver.h"
#include "ctk/host.h"
#include "ctk/slots_fake.h"
#include "sarv_cli.h"
#include "token_driver.h"
#include "zarn_testutil.h"

namespace ctkexttest {

using bytes = std::vector<uint8_t>;
using container_ptr = std::shared_ptr<MW_Container>;

inline bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

struct Provisioned {
    bytes certificate;  // DER, as imported
    bytes publicKey;    // DER SubjectPublicKeyInfo
    bytes id;           // the card id of key and certificate
    std::string keyLabel, certLabel;
};

// Generates a P-256 pair (usage sign) in `container` and imports a certificate over it
// with the same id; the container's PIN must be verified.
inline bool provisionEcKey(Driver& driver, const container_ptr& container, const bytes& id, const std::string& label,
                           const std::string& dir, Provisioned& out)
{
    MW_PrivKeyObject priv;
    MW_PubKeyObject pub;
    priv.keyType = pub.keyType = MW_Object::KEY_EC;
    priv.curve = pub.curve = NID_X9_62_prime256v1;
    priv.keySize = pub.keySize = 256;
    priv.label = pub.label = label;
    priv.id = pub.id = id;
    priv.usage = MW_Object::KEY_USAGE_SIGN;
    MW_Object *newPriv = nullptr, *newPub = nullptr;
    if (driver.generateKeyPair(container, &priv, &pub, &newPriv, &newPub) != 0 || !newPub) return false;
    if (static_cast<MW_PubKeyObject*>(newPub)->getPublicKeyBytes(out.publicKey) != 0) return false;
    out.certificate = sarvcli::cliCertificateOver(dir, out.publicKey);
    if (out.certificate.empty()) return false;
    MW_CertObject cert;
    if (cert.setCert(out.certificate) != 0) return false;
    cert.label = label + " certificate";
    cert.id = id;
    MW_Object* imported = nullptr;
    if (driver.createObject(&cert, container, &imported) != 0) return false;
    out.id = id;
    out.keyLabel = label;
    out.certLabel = cert.label;
    return true;
}

}  // namespace ctkexttest
