#pragma once
// Keys made by the openssl CLI, loaded into the import objects of the card library, for the
// Sarv import tests; and the CLI's verdict on a signature made with one of them.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Data/Objects/object.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"

namespace sarvkeys {

using bytes = std::vector<uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const bytes& content)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

inline bytes bn(const EVP_PKEY* key, const char* name)
{
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return {};
    bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    BN_clear_free(b);
    return out;
}

// A key pair made by `openssl genpkey` (RSA of `bits`, or EC on `nid` when nid is not 0),
// with the import objects of both halves and the public key as DER.
struct CliKey {
    std::string dir;
    std::string privatePem;  // the CLI's own file, for its signature checks
    Pkey key;
    bytes spki;
    MW_PrivKeyObject priv;
    MW_PubKeyObject pub;
    bool ok = false;
};

inline void makeCliKey(CliKey& k, const std::string& dir, const std::string& name, int nid, int bits)
{
    k.dir = dir;
    k.privatePem = dir + "/" + name + ".pem";
    const std::string algorithm = nid ? std::string("EC -pkeyopt ec_paramgen_curve:") + OBJ_nid2sn(nid)
                                      : "RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits);
    if (std::system(("openssl genpkey -algorithm " + algorithm + " -out " + k.privatePem + " 2>/dev/null").c_str()) !=
        0)
        return;
    const std::string der = dir + "/" + name + ".der";
    if (std::system(("openssl pkey -in " + k.privatePem + " -outform DER -out " + der + " 2>/dev/null").c_str()) != 0)
        return;
    const bytes content = readFile(der);
    const unsigned char* p = content.data();
    k.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(content.size())));
    if (!k.key) return;
    unsigned char* out = nullptr;
    const int n = i2d_PUBKEY(k.key.get(), &out);
    if (n <= 0) return;
    k.spki.assign(out, out + n);
    OPENSSL_free(out);

    const int type = nid ? MW_Object::KEY_EC : MW_Object::KEY_RSA;
    k.priv.keyType = k.pub.keyType = type;
    if (nid) {
        unsigned char* oid = nullptr;
        const int len = i2d_ASN1_OBJECT(OBJ_nid2obj(nid), &oid);
        const bytes group(oid, oid + len);
        OPENSSL_free(oid);
        if (k.priv.setPrivateKey(group, bn(k.key.get(), OSSL_PKEY_PARAM_PRIV_KEY)) != 0) return;
    } else {
        const EVP_PKEY* e = k.key.get();
        if (k.priv.setPrivateKey(bn(e, OSSL_PKEY_PARAM_RSA_N), bn(e, OSSL_PKEY_PARAM_RSA_E),
                                 bn(e, OSSL_PKEY_PARAM_RSA_D), bn(e, OSSL_PKEY_PARAM_RSA_FACTOR1),
                                 bn(e, OSSL_PKEY_PARAM_RSA_FACTOR2), bn(e, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                                 bn(e, OSSL_PKEY_PARAM_RSA_EXPONENT2), bn(e, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)) != 0)
            return;
    }
    if (k.pub.setPublicKeyFromRAW(k.spki) != 0) return;
    k.pub.curve = k.priv.curve;
    k.pub.keySize = k.priv.keySize;
    k.priv.label = k.pub.label = name;
    k.priv.usage = MW_Object::KEY_USAGE_SIGN;
    k.ok = true;
}

// The openssl CLI accepts `signature` over the SHA-256 digest `digest` with the CLI's key
// (PKCS#1 v1.5 for RSA, a DER ECDSA-Sig-Value for EC).
inline bool cliAccepts(const CliKey& k, const bytes& digest, const bytes& signature)
{
    const std::string d = k.dir + "/digest.bin", s = k.dir + "/signature.bin";
    writeFile(d, digest);
    writeFile(s, signature);
    const bool rsa = k.priv.keyType == MW_Object::KEY_RSA;
    const std::string cmd = "openssl pkeyutl -verify -inkey " + k.privatePem + " -in " + d + " -sigfile " + s +
                            (rsa ? " -pkeyopt digest:sha256" : "") + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace sarvkeys
