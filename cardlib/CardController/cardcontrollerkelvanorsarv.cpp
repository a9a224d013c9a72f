#include "CardController/cardcontrollerkelvanorsarv.h"

#include <openssl/bn.h>

#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Data/Objects/diffiehellmanobject.h"
#include "Data/datapkcs15.h"
#include "Protocols/securemessaging.h"
#include "apdu.h"
#include "logger.h"

MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_sarv", MW_ErrorDomain::Library);

#define CHECK_BASE()                                    \
    do {                                                \
        long base_ = checkBase(__FUNCTION__, __LINE__); \
        if (base_) return base_;                        \
    } while (0)

const MW_CardController::bytes MW_CardControllerKelvanorSarv::generic_aid = {0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xD2, 0x50,
                                                                             0x47, 0x65, 0x6E, 0x65, 0x72, 0x69, 0x63};

namespace {

// Length of the first read of readEx: a one-byte tag and up to three long-form
// length bytes.
constexpr unsigned long kHeadRead = 5;
constexpr unsigned long kMaxReadExOffset = 0x8000;
// Rules of new files: the PIN's and the PUK's security environments.
constexpr uint8_t kPinEnvironment = 3;
constexpr uint8_t kPukEnvironment = 7;
// GET DATA element tags of the domain values: g, p, q.
constexpr unsigned long kDomainTags[3] = {0x97, 0x98, 0x99};

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn toBn(const std::vector<uint8_t>& v)
{
    return Bn(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
}

}  // namespace

MW_CardControllerKelvanorSarv::MW_CardControllerKelvanorSarv(MW_Controller* c, CardProfile p, bool shared)
    : MW_CardController(c, std::make_shared<MW_Card_NXP_P60_ChipDoc_2_0>(), std::move(p), shared)
{
    setData(new MW_DataPKCS15(c));
}

MW_CardControllerKelvanorSarv::~MW_CardControllerKelvanorSarv()
{
    // The domain object belongs to the data layer; the session keys wipe
    // themselves.
    iasecc_params.dh = nullptr;
    iasecc_params.wipeSession();
}

std::unique_ptr<MW_CardController> MW_CardControllerKelvanorSarv::checkController(MW_Controller* c, bool shared)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (!c) {
        MW_ERROR("Controller is nullptr");
        return nullptr;
    }
    std::vector<unsigned char> atr;
    c->getATRcard(atr);
    for (const CardProfile& p : CardProfiles::getCardProfiles()) {
        if (p.cardName != "KELVANOR_SARV") continue;
        if (atrMatches(p, atr)) return std::make_unique<MW_CardControllerKelvanorSarv>(c, p, shared);
    }
    MW_LoggerC::retPtr(__FUNCTION__, mwTraceSource_.name, __LINE__, true, MW_LOG_CARD_CONTROLLER);
    return nullptr;
}

// ---- fixed answers ----

bool MW_CardControllerKelvanorSarv::supportPinpad()
{
    return false;
}

long MW_CardControllerKelvanorSarv::getMaxApduSize(bool sending)
{
    CHECK_BASE();
    return sending ? MAX_SEND_SIZE : MAX_RECEIVE_SIZE;
}

int MW_CardControllerKelvanorSarv::getNotActivateFlag()
{
    return static_cast<int>(MW_Container::FLAG_NOT_ACTIVATED_SARV);
}

// ---- serial number ----

long MW_CardControllerKelvanorSarv::getSerialNumber(bytes& out)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (!controller) MW_ERROR("Controller is nullptr");
    if (!card) MW_ERROR("Card is nullptr");
    long r = 0;
    if (serialNumber.empty()) r = getSerialNumberCard();
    out = serialNumber;
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

long MW_CardControllerKelvanorSarv::getSerialNumberCard()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    long r = controller->select({0x3F, 0x00}, nullptr, {}, false);
    if (r != 0) MW_FAIL(r, "Error when selecting main dir");
    MW_APDU apdu;
    long b = card->getSerialNumber(apdu);
    if (b != 0) MW_FAIL(b, "Error when getting command");
    r = controller->sendApdu(apdu, true, true);
    if (r != 0) {
        MW_FAIL(r == MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR ? r : MW_LIB_ERROR_GENERAL,
                "Error when transmiting command");
    }
    if (apdu.responseData.empty() || apdu.SW1 != 0x90 || apdu.SW2 != 0x00) {
        MW_RETURN(MW_LOG_CARD_CONTROLLER, MW_LIB_ERROR_GENERAL);
    }
    serialNumber.assign(apdu.responseData.begin(), apdu.responseData.end());
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

// ---- files ----

long MW_CardControllerKelvanorSarv::readEx(bytes& out, const bytes& aid, const bytes& path, unsigned long offset,
                                           bool selectApplication, bool selectFile, bytes tag)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    if (offset >= kMaxReadExOffset) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Index is too big");
    if (tag.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "param.size() < 1");
    out.clear();
    long r = controller->read(out, aid, path, offset, kHeadRead, nullptr, selectApplication, selectFile,
                              MW_Controller::READ_MODE_CACHE, {});
    if (r != 0) MW_FAIL(r, "Error when reading tag from file");
    if (out.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Response size is 0");
    if (out.size() < tag.size()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Response size is too short");
    if (!std::equal(tag.begin(), tag.end(), out.begin())) {
        out.clear();
        MW_FAIL(MW_LIB_ERROR_TAG_NOT_FOUND, "File not contain a tag");
    }
    // The element must carry at least its length byte.
    if (out.size() == tag.size()) {
        out.clear();
        MW_FAIL(MW_LIB_ERROR_TAG_NOT_FOUND, "File not contain a tag");
    }
    const uint8_t b = out[tag.size()];
    size_t header = tag.size() + 1;
    size_t length = b;
    if ((b & 0xF0) == 0x80) {
        const size_t n = b & 0x0F;
        if (n == 0 || header + n > out.size()) {
            out.clear();
            MW_FAIL(MW_LIB_ERROR_TAG_NOT_FOUND, "File not contain a tag");
        }
        length = 0;
        for (size_t i = 0; i < n; ++i) length = (length << 8) | out[header + i];
        header += n;
    }
    const size_t total = header + length;
    MW_INFO(MW_LOG_CARD_CONTROLLER | MW_LOG_DETAIL, "Reading a size : %zu", total);
    out.clear();
    r = controller->read(out, aid, path, offset, static_cast<unsigned long>(total), nullptr, false, false,
                         MW_Controller::READ_MODE_CACHE, {});
    if (r != 0) MW_FAIL(r, "Error when reading file with tag");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

long MW_CardControllerKelvanorSarv::createFile(const bytes& fid, int size, container_ptr c, bool activated,
                                               uint8_t shortFileId)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    const uint8_t pinRef = (c && c->pin) ? kPinEnvironment : 0;
    const uint8_t pukRef = (c && c->puk) ? kPukEnvironment : 0;
    MW_APDU apdu;
    long b = card->createFile(apdu, fid, size, pinRef, pukRef, activated, shortFileId);
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when create file command | error: %ld", b);
    long r = controller->sendApdu(apdu, true, true);
    if (r != 0) MW_FAIL(r, "Send read APDU with error : %ld", r);
    r = checkSW(MW_Card::OP_FILE, apdu);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

// The card deletes its files only under the secure channel, like it creates them.
long MW_CardControllerKelvanorSarv::deleteFile()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    MW_APDU apdu;
    long b = card->deleteFile(apdu);
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when delete file command | error: %ld", b);
    long r = controller->sendApdu(apdu, true, true);
    if (r != 0) MW_FAIL(r, "Send read APDU with error : %ld", r);
    r = checkSW(MW_Card::OP_FILE, apdu);
    if (r == 0 && currentPath.size() >= 2) {
        // The deleted file is no longer selected; its DF is.
        currentPath.resize(currentPath.size() - 2);
        currentFileSize = 0;
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

// ---- secure channel ----

long MW_CardControllerKelvanorSarv::performSecureConnection()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    if (!iasecc_params.dh) {
        std::vector<container_ptr> scratch;
        long r = getPKCS15(scratch);
        if (r != 0) MW_FAIL(r, "Error when performing IASECC | read PKCS#15 struct | %ld", r);
        if (!iasecc_params.dh) MW_FAIL(MW_LIB_ERROR_GENERAL, "DH domain is nullptr");
    }
    MW_DiffieHellmanObject* dh = iasecc_params.dh;
    if (!dh->domain) {
        long r = controller->select({}, nullptr, dh->path, false);
        if (r == 0) r = getSDODiffieHellman(dh);
        if (r != 0) MW_INFO(MW_LOG_CARD_CONTROLLER, "reading objects returned error code = %ld", r);
    }
    // Without a checked domain there is nothing to agree on.
    if (!dh->domain) MW_FAIL(MW_LIB_ERROR_GENERAL, "DH domain is nullptr");
    if (controller->getSecureState() != 0) {
        // A channel opened before, which the card may have dropped since (another
        // connection opened its own): it goes first, or the key agreement would go out
        // under its keys and be refused.
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Closing the previous secure channel");
        long d = controller->destroySecureConnection();
        if (d != 0) MW_INFO(MW_LOG_CARD_CONTROLLER, "Cannot close the previous secure channel | %ld", d);
    }
    iasecc_params.wipeSession();
    const long r = MW_IASECCControler::performIASECC(controller, &iasecc_params);
    // A new key agreement ends the card's previous session, and every PIN verified in it.
    forgetVerifiedPins();
    if (r != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when performing IASECC");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

void MW_CardControllerKelvanorSarv::forgetVerifiedPins()
{
    for (auto& c : controller->getContainersList()) {
        if (!c) continue;
        c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOGGED_IN);
        if (c->pin) c->pin->verifiedReference = 0;
    }
}

long MW_CardControllerKelvanorSarv::restoreSecureConnection()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    if (MW_IASECCControler::restoreIASECC(controller, &iasecc_params) != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when restoring IASECC");
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

long MW_CardControllerKelvanorSarv::destroySecureConnection()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    // Selecting the application again ends the card's session; its keys go with it,
    // whatever the card answers.
    long r = controller->select({}, nullptr, generic_aid, true);
    iasecc_params.wipeSession();
    if (r != 0) MW_FAIL(r, "Error when selecting the application");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

long MW_CardControllerKelvanorSarv::checkSecureConnection()
{
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

long MW_CardControllerKelvanorSarv::encryptApdu(MW_APDU& command)
{
    long r = MW_SecureMessaging::smProtectAPDU(&iasecc_params, command);
    if (r != 0) {
        MW_ERROR("Error when protecting APDU");
        return r;
    }
    return 0;
}

long MW_CardControllerKelvanorSarv::decryptApdu(MW_APDU& protectedResponse, MW_APDU& plainResponse)
{
    long r = MW_SecureMessaging::smFreeAPDU(&iasecc_params, protectedResponse, plainResponse);
    if (r != 0) {
        MW_ERROR("Error when decrypting APDU");
        return r;
    }
    return 0;
}

long MW_CardControllerKelvanorSarv::getResponse(SecureVector<uint8_t>& out, unsigned long le)
{
    return MW_CardController::getResponse(out, le);
}

long MW_CardControllerKelvanorSarv::checkDomain(const bytes& gBytes, const bytes& pBytes, const bytes& qBytes)
{
    if (gBytes.empty() || pBytes.empty() || qBytes.empty()) return MW_LIB_ERROR_GENERAL;
    Bn g = toBn(gBytes), p = toBn(pBytes), q = toBn(qBytes);
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn pm1(BN_new()), rem(BN_new()), t(BN_new());
    if (!g || !p || !q || !ctx || !pm1 || !rem || !t) return MW_LIB_ERROR_GENERAL;
    if (BN_num_bits(p.get()) < MIN_DH_PRIME_BITS) return MW_LIB_ERROR_GENERAL;
    if (BN_check_prime(p.get(), ctx.get(), nullptr) != 1) return MW_LIB_ERROR_GENERAL;
    if (BN_check_prime(q.get(), ctx.get(), nullptr) != 1) return MW_LIB_ERROR_GENERAL;
    // q divides p - 1.
    if (!BN_sub(pm1.get(), p.get(), BN_value_one())) return MW_LIB_ERROR_GENERAL;
    if (!BN_mod(rem.get(), pm1.get(), q.get(), ctx.get()) || !BN_is_zero(rem.get())) return MW_LIB_ERROR_GENERAL;
    // 1 < g < p - 1.
    if (BN_cmp(g.get(), BN_value_one()) <= 0 || BN_cmp(g.get(), pm1.get()) >= 0) return MW_LIB_ERROR_GENERAL;
    // g generates the subgroup of order q.
    if (!BN_mod_exp(t.get(), g.get(), q.get(), p.get(), ctx.get()) || !BN_is_one(t.get())) {
        return MW_LIB_ERROR_GENERAL;
    }
    return 0;
}

long MW_CardControllerKelvanorSarv::getSDODiffieHellman(MW_Object* object)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    auto* dh = dynamic_cast<MW_DiffieHellmanObject*>(object);
    if (!dh) MW_FAIL(MW_LIB_ERROR_GENERAL, "DH object is nullptr");
    auto* chip = dynamic_cast<MW_Card_NXP_P60_ChipDoc_2_0*>(card.get());
    if (!chip) MW_FAIL(MW_LIB_ERROR_GENERAL, "Card is nullptr");
    // The domain protects the PINs: it is read from the card each time, never from
    // a cache another process could write.
    std::vector<std::vector<unsigned char>> answers;
    for (unsigned long tag : kDomainTags) {
        MW_APDU apdu;
        if (chip->getDiffieHellmanDomain(apdu, dh->keyReference, tag) != 0) {
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting DH domain command");
        }
        long r = controller->sendApdu(apdu, true, true);
        if (r != 0) MW_FAIL(r, "Error when send getting DH domain | %ld", r);
        r = checkSW(MW_Card::OP_SDO, apdu);
        if (r != 0) MW_FAIL(r, "Error when send getting DH domain | %ld", r);
        answers.emplace_back(apdu.responseData.begin(), apdu.responseData.end());
    }
    std::vector<std::vector<unsigned char>> values =
        MW_Card_NXP_P60_ChipDoc_2_0::convertDiffieHellmanDomain(answers[0], answers[1], answers[2]);
    if (values.size() < 3) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when send getting DH domain | %ld", values.size());
    if (checkDomain(values[0], values[1], values[2]) != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "The card's DH domain is not usable");
    }
    if (dh->setDomainParamRAW({values[0], values[1], values[2]}) != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when send getting DH domain");
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}
