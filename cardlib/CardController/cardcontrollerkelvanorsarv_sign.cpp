// Signing with the KELVANOR_SARV card's keys: MSE SET with the key reference and
// the algorithm, then PSO; ECDSA answers re-encoded as DER.
#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "CardController/cardcontrollerkelvanorsarv.h"
#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Data/Objects/privkeyobject.h"
#include "apdu.h"
#include "asn1.h"
#include "commonstr.h"
#include "logger.h"

MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_sarv", MW_ErrorDomain::Library);

using bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kAlgorithmEcdsa = 0xCC;
constexpr uint8_t kAlgorithmRsaRaw = 0x8C;
constexpr uint8_t kAlgorithmRsaPkcs1 = 0x8A;

// The card takes a key reference as 80 | its low four bits: a reference with other
// bits set would silently name another key.
bool encodableReference(uint8_t ref)
{
    return (ref & 0x70) == 0;
}

// INTEGER content: no leading zero octets (unless all are zero), one 00 in front of
// a first octet with bit 8 set.
bytes derInteger(bytes v)
{
    removeFrontBytes(v, 0x00);
    if (!v.empty() && (v[0] & 0x80)) v.insert(v.begin(), 0x00);
    return v;
}

// SEQUENCE { INTEGER r, INTEGER s } from the card's answer; empty when the answer
// does not hold two non-empty INTEGERs.
bytes ecdsaToDer(const bytes& answer)
{
    std::vector<MW_ASN1::item> items;
    if (MW_ASN1::deserialize(items, answer, true) != 0 || items.empty()) return {};
    std::vector<MW_ASN1::item> ints;
    MW_ASN1::getData(items.front(), {0x30, 0x02}, ints);
    if (ints.size() < 2 || ints[0].value.empty() || ints[1].value.empty()) return {};
    MW_ASN1::item seq, r, s;
    if (MW_ASN1::createTag(seq, {0x30}, {}, false) != 0 ||
        MW_ASN1::createTag(r, {0x02}, derInteger(ints[0].value), true) != 0 ||
        MW_ASN1::createTag(s, {0x02}, derInteger(ints[1].value), true) != 0 || MW_ASN1::addChild(seq, r) != 0 ||
        MW_ASN1::addChild(seq, s) != 0) {
        return {};
    }
    return MW_ASN1::serialize(seq);
}

}  // namespace

long MW_CardControllerKelvanorSarv::signatureData(container_ptr& container, MW_PrivKeyObject* key, const bytes& in,
                                                  MW_Security::data_format, MW_Security::padding_type padding,
                                                  bytes& signature)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (!controller) MW_FAIL(MW_LIB_ERROR_GENERAL, "Controller is nullptr");
    if (!card) MW_FAIL(MW_LIB_ERROR_GENERAL, "Card is nullptr");
    if (!container) MW_FAIL(MW_LIB_ERROR_GENERAL, "Container is nullptr");
    if (!key) MW_FAIL(MW_LIB_ERROR_GENERAL, "Key is nullptr");
    auto* chip = dynamic_cast<MW_Card_NXP_P60_ChipDoc_2_0*>(card.get());
    if (!chip) MW_FAIL(MW_LIB_ERROR_GENERAL, "Card is nullptr");
    const bool ec = key->keyType == MW_Object::KEY_EC;
    if (!ec && key->keyType != MW_Object::KEY_RSA) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Key type is not known");
    // PSS is encoded by the session controller and reaches the card as raw RSA; a
    // PSS request here would be signed as PKCS#1 v1.5.
    if (!ec && padding == MW_Security::PADDING_PSS) {
        MW_FAIL(MW_LIB_ERROR_MECHANISM_NOT_SUPPORTED, "PSS is made with raw RSA only");
    }
    if (!encodableReference(key->keyReference)) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Key reference %u cannot be named to the card",
                static_cast<unsigned>(key->keyReference));
    }
    long r = controller->select(key->path, nullptr, container->applicationPath, true);
    if (r != 0) MW_FAIL(r, "Cannot select a key path");

    bytes prepared = in;
    const size_t keyBytes = static_cast<size_t>(key->getKeySize() / 8);
    if (ec && keyBytes > 0 && prepared.size() > keyBytes) prepared.resize(keyBytes);

    const bool raw = !ec && padding == MW_Security::PADDING_NONE;
    const MW_Card::template_SE tmpl = raw ? MW_Card::TEMPLATE_CT : MW_Card::TEMPLATE_DST;
    const uint8_t refs[2] = {key->keyReference, ec ? kAlgorithmEcdsa : (raw ? kAlgorithmRsaRaw : kAlgorithmRsaPkcs1)};
    MW_APDU apdu;
    long b = chip->manageSecurityEnvironment(apdu, MW_Card::SE_SET, tmpl, 4, refs);
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Create manage security environment APDU with error : %ld", b);
    r = controller->sendApdu(apdu, true, true);
    if (r != 0) MW_FAIL(r, "Error when send menage security environment | error: %ld", r);
    r = checkSW(MW_Card::OP_MSE, apdu);
    if (r != 0) MW_FAIL(r, "Error when menage security environment| error: %ld", r);

    apdu.clear();
    const unsigned long size = static_cast<unsigned long>(key->getKeySize());
    b = raw ? chip->decipherData(apdu, prepared, size) : chip->signatureData(apdu, prepared, size);
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Create signature data APDU with error : %ld", b);
    r = controller->sendApdu(apdu, true, false);
    if (r != 0) MW_FAIL(r, "Error when send signature data | error: %ld", r);
    r = checkSW(MW_Card::OP_PSO, apdu);
    if (r != 0) MW_RETURN(MW_LOG_CARD_CONTROLLER, r);

    bytes answer(apdu.responseData.begin(), apdu.responseData.end());
    if (ec) {
        bytes der = ecdsaToDer(answer);
        if (der.empty()) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize signature");
        signature = std::move(der);
    } else {
        signature = std::move(answer);
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}
