// Container reset of the KELVANOR_SARV card: the private-key and certificate
// directories cleared, the public-key directory cut back to the Diffie-Hellman
// domain entry the secure channel needs, the certificate files and the key objects
// of the application deleted. A failing step does not stop the run; the last
// failure is the result. The objects whose directory was cleared leave the data
// layer and the container, whatever the result, so nothing the card lost is listed.
#include "CardController/cardcontrollerkelvanorsarv.h"
#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Controller/sharedcache.h"
#include "Data/Container/container.h"
#include "Data/Objects/certobject.h"
#include "Data/datapkcs15.h"
#include "asn1.h"
#include "logger.h"

MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_sarv", MW_ErrorDomain::Library);

using bytes = std::vector<uint8_t>;

namespace {

const bytes kPrkdf = {0x70, 0x02};
const bytes kPukdf = {0x70, 0x04};
const bytes kCdf = {0x70, 0x05};
constexpr uint8_t kFirstCertificateFile = 0x11;
constexpr uint8_t kLastCertificateFile = 0x1D;
constexpr uint8_t kLastKeyReference = 29;
constexpr uint8_t kUnusedReference = 9;

bytes domainParametersTemplate()
{
    const std::string label = "Generic Domain Parameters";
    bytes entry = {0xA1, 0x57, 0x30, 0x22, 0x0C, 0x19};
    entry.insert(entry.end(), label.begin(), label.end());
    entry.insert(entry.end(), {0x03, 0x02, 0x05, 0x00, 0x02, 0x01, 0x01, 0x30, 0x27, 0x04, 0x19});
    entry.insert(entry.end(), label.begin(), label.end());
    entry.insert(entry.end(), {0x03, 0x03, 0x06, 0x00, 0x00, 0x03, 0x02, 0x03, 0x00, 0x02, 0x01,
                               0x0E, 0xA1, 0x08, 0x30, 0x06, 0x30, 0x04, 0x04, 0x02, 0x00, 0x0E});
    entry.resize(112, 0x00);
    return entry;
}

}  // namespace

const bytes MW_CardControllerKelvanorSarv::domain_parameters_template = domainParametersTemplate();

// Zero bytes over the whole of a directory file; 0 or the failure.
long MW_CardControllerKelvanorSarv::clearDirectory(container_ptr& c, const bytes& fid, const char* what)
{
    unsigned long size = 0;
    long r = controller->select(fid, &size, c->applicationPath, true);
    if (r != 0) {
        MW_ERROR("Select %s failed: %ld", what, r);
        return r;
    }
    bytes zeros(size, 0x00);
    r = controller->update(zeros, c->applicationPath, fid, 0, false, true);
    if (r != 0) {
        MW_ERROR("Update %s failed: %ld", what, r);
        return r;
    }
    MW_INFO(MW_LOG_CARD_CONTROLLER, "Update %s success", what);
    return 0;
}

// The public-key directory back to its Diffie-Hellman domain entry alone. An entry
// found first in the file stays as it is and the rest becomes zero; an entry found
// further on moves to the front; without one (or when the file does not parse) the
// domain-parameter template is written, so the channel keeps its domain.
long MW_CardControllerKelvanorSarv::resetPublicKeyDirectory(container_ptr& c)
{
    bytes content;
    unsigned long size = 0;
    long r = controller->read(content, c->applicationPath, kPukdf, 0, 0, &size, false, true,
                              MW_Controller::READ_MODE_CACHE, {});
    if (r != 0) {
        MW_ERROR("Read Public Key failed: %ld", r);
        return r;
    }
    if (size < content.size()) size = content.size();
    std::vector<MW_ASN1::item> items;
    bytes entry;
    if (MW_ASN1::deserialize(items, content, true) == 0) {
        for (MW_ASN1::item& item : items) {
            if (item.tag == bytes{0xA1}) {
                entry = MW_ASN1::serialize(item);
                break;
            }
        }
    } else {
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Cannot deserialize contnet file");
    }
    if (entry.empty() || entry.size() > size) entry = domain_parameters_template;
    bytes wanted = entry;
    wanted.resize(size, 0x00);
    // Only the bytes after an entry that already leads the file are written.
    unsigned long offset = 0;
    if (content.size() >= entry.size() && std::equal(entry.begin(), entry.end(), content.begin())) {
        offset = entry.size();
    }
    bytes tail(wanted.begin() + static_cast<long>(offset), wanted.end());
    if (tail.empty()) return 0;
    r = controller->update(tail, c->applicationPath, kPukdf, offset, false, true);
    if (r != 0) {
        MW_ERROR("Update public key failed: %ld", r);
        return r;
    }
    MW_INFO(MW_LOG_CARD_CONTROLLER, "Update public key success");
    return 0;
}

long MW_CardControllerKelvanorSarv::initContainer(container_ptr& c, bytes)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    if (!c) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");
    auto* pkcs15 = dynamic_cast<MW_DataPKCS15*>(data);
    if (!pkcs15) MW_FAIL(MW_LIB_ERROR_GENERAL, "Data is nullptr");
    if (!mwshared::isDisable()) mwshared::clear(controller->getCacheId());
    // No key command goes out unprotected: without a channel the reset does not start.
    if (controller->getSecureState() == 0) {
        MW_INFO(MW_LOG_INFO, "Secure Connection is not established.");
        long restored = controller->restoreSecureConnection();
        if (restored != 0) MW_FAIL(restored, "Cannot restore the secure connection");
    }

    long result = 0;
    auto note = [&result](long r) {
        if (r != 0) result = r;
        return r;
    };
    const bool privateCleared = note(clearDirectory(c, kPrkdf, "private")) == 0;
    const bool certificatesCleared = note(clearDirectory(c, kCdf, "certificate")) == 0;
    const bool publicCleared = note(resetPublicKeyDirectory(c)) == 0;

    for (uint8_t n = kLastCertificateFile; n >= kFirstCertificateFile; --n) {
        const bytes fid = {0x00, n};
        bytes content;
        long r = controller->read(content, c->applicationPath, fid, 0, 0, nullptr, false, true,
                                  MW_Controller::READ_MODE_CACHE, {});
        if (r == MW_LIB_ERROR_FILE_NOT_FOUND) continue;
        if (r != 0) {
            MW_ERROR("Read certficate failed: %ld", note(r));
            continue;
        }
        MW_CertObject probe;
        if (probe.setCert(content) != 0) continue;
        r = controller->deleteFile(c->applicationPath, fid, false, true);
        if (r == 0)
            MW_INFO(MW_LOG_CARD_CONTROLLER, "Delete certficate: %ld", static_cast<long>(n));
        else if (r != MW_LIB_ERROR_FILE_NOT_FOUND)
            MW_ERROR("Select certficate failed: %ld", note(r));
    }

    struct Kind {
        MW_Card::key_type cardType;
        int objectType;
        bool privateKey;
        const char* deleted;
        const char* failed;
    };
    const Kind kinds[] = {
        {MW_Card::KEY_TYPE_RSA, MW_Object::KEY_RSA, true, "Delete private key RSA: %ld",
         "Select private key RSA failed: %ld"},
        {MW_Card::KEY_TYPE_RSA, MW_Object::KEY_RSA, false, "Delete public key RSA: %ld",
         "Select public key RSA failed: %ld"},
        {MW_Card::KEY_TYPE_EC_BRAINPOOLP224R1, MW_Object::KEY_EC, true, "Delete private key: %ld",
         "Select private key EC failed: %ld"},
        {MW_Card::KEY_TYPE_EC_BRAINPOOLP224R1, MW_Object::KEY_EC, false, "Delete public key: %ld",
         "Select public key EC failed: %ld"},
    };
    for (uint8_t k = kLastKeyReference; k >= 1; --k) {
        if (k == kUnusedReference) continue;
        for (const Kind& kind : kinds) {
            if (existKey(kind.cardType, k, kind.privateKey) != 0) continue;
            long r = deleteKey(c, kind.objectType, k, kind.privateKey);
            if (r == 0)
                MW_INFO(MW_LOG_CARD_CONTROLLER, kind.deleted, static_cast<long>(k));
            else if (r != MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND)
                MW_ERROR(kind.failed, note(r));
        }
    }

    // What a cleared directory listed is gone from the card: it leaves the data layer.
    std::vector<MW_Object*> objects;
    c->getObjects(objects);
    for (MW_Object* o : objects) {
        const bool lost = (o->type == MW_Object::OBJECT_PRIVATE_KEY && privateCleared) ||
                          (o->type == MW_Object::OBJECT_PUBLIC_KEY && publicCleared) ||
                          (o->type == MW_Object::OBJECT_CERTIFICATE && certificatesCleared);
        if (!lost) continue;
        std::shared_ptr<MW_Object> hold = o->weak_from_this().lock();
        if (pkcs15->deleteObjectFromAppInfo(o) == 0) c->deleteObject(o);
    }
    if (result != 0) MW_FAIL(result, "Container reset failed: %ld", result);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}
