// Public keys of key objects through the shared per-card cache. The cache is kept
// by another process, so an entry is a hint, never the key: it is used only when it
// is the key of the container's certificate of the same id, or, for a key without a
// certificate, when the key's identifier is the digest of the entry's key; otherwise
// the card's key is loaded, and an entry that differs from it is dropped and not
// written again.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "CardController/cardcontroller.h"
#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Controller/sharedcache.h"
#include "Data/Container/container.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/keyparams.h"
#include "Data/Objects/pubkeyobject.h"
#include "logger.h"

MW_TRACE_SOURCE("CardController/cardcontroller", MW_ErrorDomain::Library);

namespace {

// A DER SubjectPublicKeyInfo that parses as a public key, with nothing after it.
bool parses(const std::vector<uint8_t>& spki)
{
    if (spki.empty()) return false;
    const unsigned char* p = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    const bool whole = key && p == spki.data() + spki.size();
    EVP_PKEY_free(key);
    return whole;
}

}  // namespace

long MW_CardController::publicKeyThroughCache(container_ptr& c, MW_PubKeyObject* key,
                                              const std::function<long(bytes&)>& readFromCard, bytes& value,
                                              bool& storeFailed, MW_CertObject** certificate, bool* named)
{
    value.clear();
    storeFailed = false;
    if (certificate) *certificate = nullptr;
    if (named) *named = false;
    bytes entry = c->applicationPath;
    entry.insert(entry.end(), key->path.begin(), key->path.end());
    entry.insert(entry.end(), key->authId.begin(), key->authId.end());
    entry.push_back(key->keyReference);
    const SecureVector<unsigned char> cacheKey(entry);
    const std::string rid = controller->getCacheId();
    const bool cacheOn = !mwshared::isDisable() && !rid.empty();

    bytes cached;
    int lookup = MW_CACHE_ERROR;
    if (cacheOn) {
        SecureVector<unsigned char> found;
        lookup = mwshared::get(rid, cacheKey, found);
        if (lookup == 0) {
            cached = found.toVector();
            MW_INFO(MW_LOG_CARD_CONTROLLER, "Success read public key from cache | %ld",
                    static_cast<long>(cached.size()));
        } else {
            MW_INFO(MW_LOG_CARD_CONTROLLER, "Cannot read public key from cache | %i", lookup);
        }
    }
    std::vector<MW_Object*> certs;
    c->getCertsRelatedWithPubKey(certs, key);
    // The entry is the certificate's own key information, byte for byte.
    if (lookup == 0 && !cached.empty()) {
        for (MW_Object* o : certs) {
            auto* cert = static_cast<MW_CertObject*>(o);
            if (cert->spki() == cached) {
                value = cached;
                if (certificate) *certificate = cert;
                return 0;
            }
        }
    }
    // Or the certificate's key in the library's own encoding.
    bytes certKey;
    MW_CertObject* keyCertificate = nullptr;
    for (MW_Object* o : certs) {
        if (static_cast<MW_CertObject*>(o)->getPublicKeyBytes(certKey) == 0 && !certKey.empty()) {
            keyCertificate = static_cast<MW_CertObject*>(o);
            break;
        }
        certKey.clear();
    }
    if (lookup == 0 && !certKey.empty() && cached == certKey && parses(cached)) {
        value = cached;
        if (certificate) *certificate = keyCertificate;
        return 0;
    }
    // A key without a certificate: the entry is taken when the key's identifier on the
    // card names it (the SHA-1 digest of its modulus or point, as a pair generated
    // without an identifier is named), which no other key can match. An entry plain
    // enough to read that off needs no decoding until its key is used.
    mwdata::SpkiSummary summary;
    if (lookup == 0 && certs.empty() && !key->id.empty() &&
        (mwdata::summarizeSpki(cached, summary) || parses(cached)) &&
        MW_PubKeyObject::derivedIdOf(cached, key->keyType) == key->id) {
        value = cached;
        if (named) *named = true;
        return 0;
    }
    long r = readFromCard(value);
    if (r != 0) return r;
    if (lookup == 0 && cached != value) {
        // Planted, stale or unreadable: gone, and not replaced.
        MW_ERROR("Cached public key does not match the card's; dropped");
        mwshared::remove(rid, cacheKey);
    } else if (cacheOn && (lookup == MW_CACHE_ERROR || lookup == MW_CACHE_NOT_FOUND) && parses(value)) {
        if (mwshared::setLater(rid, cacheKey, SecureVector<unsigned char>(value)) != 0) {
            MW_ERROR("Cannot set public key to cache | %ld", static_cast<long>(lookup));
            storeFailed = true;
        }
    }
    return 0;
}
