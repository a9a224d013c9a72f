// Certificate import on the KELVANOR_SARV card: the first free certificate file from
// 00 1D down to 00 10, created with the DER length, then the CDF entry and the
// certificate written by the PKCS#15 layer. A file this call created is deleted again
// when the entry or the write fails.
#include "CardController/cardcontrollerkelvanorsarv.h"
#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Data/Objects/certobject.h"
#include "Data/datapkcs15.h"
#include "logger.h"

MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_sarv", MW_ErrorDomain::Library);

using bytes = std::vector<uint8_t>;

namespace {

const bytes kCdf = {0x70, 0x05};
constexpr uint8_t kFirstCertificateFile = 0x10;
constexpr uint8_t kLastCertificateFile = 0x1D;

}  // namespace

long MW_CardControllerKelvanorSarv::createObject(container_ptr& c, MW_Object* object, MW_Object** created)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    if (!c) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");
    if (!object) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    if (object->type == MW_Object::OBJECT_PRIVATE_KEY || object->type == MW_Object::OBJECT_PUBLIC_KEY) {
        MW_FAIL(MW_LIB_ERROR_NOT_SUPPORTED, "Key import is not available on this card");
    }
    if (object->type != MW_Object::OBJECT_CERTIFICATE) {
        long r = writeEntry(c, object, {}, created);
        if (r != 0) MW_FAIL(r, "Error when creating object");
        MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
    }
    auto* cert = dynamic_cast<MW_CertObject*>(object);
    bytes der;
    if (!cert || cert->getCert(der) != 0 || der.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Cert is empty");

    bytes path = {0x00, kLastCertificateFile};
    for (; path[1] > kFirstCertificateFile; --path[1]) {
        bytes content;
        long r = controller->read(content, c->applicationPath, path, 0, 0, nullptr, false, true,
                                  MW_Controller::READ_MODE_CACHE, {});
        if (r == MW_LIB_ERROR_FILE_NOT_FOUND) break;
        if (r != 0) MW_FAIL(r, "Cannot select file path");
        if (!content.empty() && content[0] == 0x00) break;
    }
    object->path = path;
    long r = controller->createFile(c->applicationPath, path, static_cast<int>(der.size()), c, true, 0, false, true);
    if (r != 0) MW_FAIL(r, "Error when creating file for cert");
    r = writeEntry(c, object, kCdf, created, true);
    if (r != 0) {
        // The file is this call's own: it goes again, and only it.
        long d = controller->deleteFile(c->applicationPath, path, false, true);
        if (d != 0) MW_ERROR("Cannot delete the new certificate file | %ld", d);
        MW_FAIL(r, "Error when creating object");
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}
