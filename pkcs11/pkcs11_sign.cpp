// Signing and verification: C_SignInit/C_Sign/C_SignUpdate/C_SignFinal and
// C_VerifyInit/C_Verify/C_VerifyUpdate/C_VerifyFinal.
//
// Signing needs the normal user logged in on the slot, whatever another session
// or process verified on the card. An operation ends with its result, except a
// length query (NULL signature) and CKR_BUFFER_TOO_SMALL, which keep it for the
// retry; every other failure after the session is found ends it too. A second
// Init while one runs answers CKR_OPERATION_ACTIVE and leaves the running one as
// it was. The key is looked up by its handle on every call, so a key that has
// gone (or a token that has) ends the operation instead of being used.
#include <algorithm>
#include <cstring>

#include "Common/trace.h"
#include "Operations/pkcs11_op_sign.h"
#include "Operations/pkcs11_op_verify.h"
#include "cardlib/driver.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("pkcs11_sign", MW_ErrorDomain::Library);

namespace {

using MW_PKCS::bytes;

// What an operation's key gives it: the card object, its kind and size.
struct key_view {
    MW_Object* object = nullptr;
    int keyType = 0;
    uint64_t bits = 0;
    uint64_t usage = 0;
};

bool viewOf(MW_Object* object, int32_t objectType, key_view& out)
{
    if (object == nullptr || object->type != objectType) return false;
    out.object = object;
    if (objectType == MW_Object::OBJECT_PRIVATE_KEY) {
        auto* key = static_cast<MW_PrivKeyObject*>(object);
        out.keyType = key->keyType;
        out.bits = key->getKeySize();
        out.usage = key->usage;
    } else {
        auto* key = static_cast<MW_PubKeyObject*>(object);
        out.keyType = key->keyType;
        out.bits = key->getKeySize();
        out.usage = key->usage;
    }
    return true;
}

int32_t keyObjectTypeOf(PKCS11_Operation::operation_type type)
{
    return type == PKCS11_Operation::OPERATION_SIGN ? MW_Object::OBJECT_PRIVATE_KEY : MW_Object::OBJECT_PUBLIC_KEY;
}

// The slot can do card work for the operation's kind: the token is there with a
// Driver and, for signing, the user is logged in.
CK_RV slotReady(const MW_PKCS::slot_data& slot, PKCS11_Operation::operation_type type)
{
    if (!slot.tokenPresent()) return slot.noTokenResult();
    if (slot.card() == nullptr) return CKR_GENERAL_ERROR;
    if (type == PKCS11_Operation::OPERATION_SIGN && slot.loginState != static_cast<long>(CKU_USER))
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

// The key record of the handle for the operation's kind (a private key to sign,
// a public key to verify).
CK_RV keyOf(const MW_PKCS::slot_data& slot, CK_OBJECT_HANDLE handle, PKCS11_Operation::operation_type type,
            key_view& out)
{
    auto record = PKCS11::findObject(slot, handle);
    if (!record || record->type != MW_PKCS::OBJECT_KEY ||
        !viewOf(static_cast<MW_Object*>(record->object), keyObjectTypeOf(type), out))
        return CKR_KEY_HANDLE_INVALID;
    return CKR_OK;
}

// A signature's card command tells a card that went by failing; a verification
// has no card command, so the reader is asked.
CK_RV sessionFor(CK_SESSION_HANDLE hSession, PKCS11_Operation::operation_type type, PKCS11::session_pair& out)
{
    return type == PKCS11_Operation::OPERATION_SIGN ? PKCS11::sessionBeforeCommand(hSession, out)
                                                    : PKCS11::sessionOf(hSession, out);
}

bool running(const MW_PKCS::session_data& session, PKCS11_Operation::operation_type type)
{
    return std::any_of(session.operations.begin(), session.operations.end(),
                       [type](const auto& op) { return op && op->getOperationType() == type; });
}

template <typename Operation>
CK_RV initOperation(CK_SESSION_HANDLE hSession, const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hKey,
                    PKCS11_Operation::operation_type type)
{
    PKCS11::session_pair found;
    if (CK_RV rv = sessionFor(hSession, type, found)) return rv;
    const MW_PKCS::slot_data& slot = *found.first;
    if (running(*found.second, type)) return CKR_OPERATION_ACTIVE;
    if (CK_RV rv = slotReady(slot, type)) return rv;
    key_view key;
    if (CK_RV rv = keyOf(slot, hKey, type, key)) return rv;
    // A public key whose directory entry states no usage at all is taken for
    // checking all the same: verifying is public.
    const bool unstated = type == PKCS11_Operation::OPERATION_VERIFY && key.usage == 0;
    if (!unstated && !(key.usage & (MW_Object::KEY_USAGE_SIGN | MW_Object::KEY_USAGE_NON_REPUDIATION)))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    MW_PKCS::signature_mechanism chosen;
    if (CK_RV rv = MW_PKCS::signatureMechanismOf(mechanism, chosen)) return rv;
    if (chosen.keyType != key.keyType) return CKR_KEY_TYPE_INCONSISTENT;
    // Signing: only what the card offers. Checking is done in software, for every
    // key of the mechanism's type.
    CK_MECHANISM_INFO info{};
    if (type == PKCS11_Operation::OPERATION_SIGN &&
        (PKCS11::getSupportedMechanismInfo(slot.container, chosen.type, info) != CKR_OK || !(info.flags & CKF_SIGN)))
        return CKR_MECHANISM_INVALID;
    auto operation = std::make_shared<Operation>(chosen, hKey);
    if (CK_RV rv = operation->begin()) return rv;
    return PKCS11::createOperation(found.second, operation);
}

// A running operation of a session with its slot and key, found again for a
// call after the Init.
template <typename Operation>
struct active_operation {
    std::shared_ptr<MW_PKCS::slot_data> slot;
    MW_PKCS::session_data* session = nullptr;
    std::shared_ptr<Operation> operation;
    key_view key;

    // Looks it all up. `found` tells whether there was an operation to end.
    CK_RV lookUp(CK_SESSION_HANDLE hSession, PKCS11_Operation::operation_type type, bool& found)
    {
        found = false;
        PKCS11::session_pair pair;
        if (CK_RV rv = sessionFor(hSession, type, pair)) return rv;
        slot = pair.first;
        session = pair.second;
        std::shared_ptr<PKCS11_Operation> base;
        if (CK_RV rv = PKCS11::getOperation(session, type, base)) return rv;
        found = true;
        operation = std::static_pointer_cast<Operation>(base);
        if (CK_RV rv = slotReady(*slot, type)) return rv;
        return keyOf(*slot, operation->getKeyHandle(), type, key);
    }

    CK_ULONG signatureLength() const { return MW_PKCS::signatureLengthOf(key.keyType, key.bits); }
    size_t keyBytes() const { return static_cast<size_t>((key.bits + 7) / 8); }
};

// Runs a call on the session's running operation of `type`. `work` answers the
// call and says whether the operation goes on; every other result ends it.
template <typename Operation, typename Work>
CK_RV onOperation(CK_SESSION_HANDLE hSession, PKCS11_Operation::operation_type type, Work&& work)
{
    active_operation<Operation> active;
    bool found = false;
    bool keep = false;
    CK_RV rv = active.lookUp(hSession, type, found);
    if (rv == CKR_OK) rv = work(active, keep);
    // A card found gone on the way took the session with it.
    if (found && !keep && PKCS11::getSlotAndSession(hSession).second == active.session)
        PKCS11::deleteOperation(active.session, type);
    return rv;
}

// A signature out to the caller's buffer: the length alone for a NULL buffer, or
// CKR_BUFFER_TOO_SMALL with the length needed; both keep the operation.
CK_RV sizeFirst(CK_ULONG length, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen, bool& keep)
{
    const bool query = pSignature == nullptr;
    const bool small = !query && *pulSignatureLen < length;
    keep = query || small;
    if (query || small) *pulSignatureLen = length;
    return small ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

// A refusal of the signature that a login lost on the card explains: the command
// went out under a channel the card has closed, or the key's PIN is not verified.
bool loginLostBy(long libraryCode)
{
    return libraryCode == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED ||
           libraryCode == MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED;
}

// The card's signature. Another program that opens a channel of its own to the card
// makes it forget this one and the PINs verified under it: then the user's kept PIN
// is verified again and the card asked once more, all in one hold of the card so
// that nobody comes in between. That is done only for the card of the slot's own
// insertion (a card taken out and put back, or another card, has its sessions and
// login ended instead), and never for a key that wants its PIN for every signature.
CK_RV signOnCard(active_operation<PKCS11_Sign>& active, MW_PrivKeyObject& key, const bytes& input, bytes& signature)
{
    MW_PKCS::slot_data& slot = *active.slot;
    Driver& card = *slot.card();
    long code = MW_LIB_SUCCESS;
    CK_RV rv = active.operation->signData(card, slot.container, key, input, signature, &code);
    if (rv != CKR_OK) rv = PKCS11::afterCardFailure(slot, code, rv);
    if (rv == CKR_OK || rv == CKR_DEVICE_REMOVED || !loginLostBy(code) || key.userConsent != 0 || slot.userPin.empty())
        return rv;
    if (long held = card.holdCard()) {
        MW_ERROR("The card cannot be held for the signature (%ld)", held);
        return PKCS11::afterCardFailure(slot, held, MW_PKCS::signatureResult(held));
    }
    rv = PKCS11::restoreUserLogin(slot) ? active.operation->signData(card, slot.container, key, input, signature)
                                        : CKR_USER_NOT_LOGGED_IN;
    card.releaseCard();
    return rv;
}

CK_RV signNow(active_operation<PKCS11_Sign>& active, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    bytes input, signature;
    const CK_ULONG length = active.signatureLength();
    if (CK_RV rv = active.operation->finish(active.keyBytes(), input)) return rv;
    auto* key = static_cast<MW_PrivKeyObject*>(active.key.object);
    if (CK_RV rv = signOnCard(active, *key, input, signature)) return rv;
    if (signature.size() != length) return CKR_FUNCTION_FAILED;
    std::copy(signature.begin(), signature.end(), pSignature);
    *pulSignatureLen = static_cast<CK_ULONG>(signature.size());
    return CKR_OK;
}

CK_RV verifyNow(active_operation<PKCS11_Verify>& active, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    const CK_ULONG length = active.signatureLength();
    if (ulSignatureLen != length) return CKR_SIGNATURE_LEN_RANGE;
    bytes input;
    if (CK_RV rv = active.operation->finish(active.keyBytes(), input)) return rv;
    auto* key = static_cast<MW_PubKeyObject*>(active.key.object);
    return active.operation->verifyData(*key, input, bytes(pSignature, pSignature + ulSignatureLen));
}

// A part of the message; a failure ends the operation.
template <typename Operation>
CK_RV updateOperation(CK_SESSION_HANDLE hSession, PKCS11_Operation::operation_type type, CK_BYTE_PTR pPart,
                      CK_ULONG ulPartLen)
{
    return onOperation<Operation>(hSession, type, [&](auto& active, bool& keep) {
        const CK_RV rv = active.operation->update(pPart, ulPartLen, true);
        keep = rv == CKR_OK;
        return rv;
    });
}

// The one-call form may not end a multi-part operation.
CK_RV notMultiPart(const PKCS11_SignatureOperation& operation)
{
    if (!operation.isMultiPart()) return CKR_OK;
    MW_ERROR("The operation has parts: it ends with its Final call");
    return CKR_FUNCTION_FAILED;
}

}  // namespace

CK_RV PKCS11::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pMechanism == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked(
        [&] { return initOperation<PKCS11_Sign>(hSession, *pMechanism, hKey, PKCS11_Operation::OPERATION_SIGN); }));
}

CK_RV PKCS11::C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                     CK_ULONG_PTR pulSignatureLen)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pulSignatureLen == nullptr || (pData == nullptr && ulDataLen > 0)) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_INFO(MW_LOG_PKCS11, "ulDataLen: %lu, pulSignatureLen: %lu", ulDataLen, *pulSignatureLen);
    MW_CK_RETURN(locked([&] {
        return onOperation<PKCS11_Sign>(hSession, PKCS11_Operation::OPERATION_SIGN, [&](auto& active, bool& keep) {
            if (CK_RV rv = notMultiPart(*active.operation)) return rv;
            CK_RV rv = sizeFirst(active.signatureLength(), pSignature, pulSignatureLen, keep);
            if (rv != CKR_OK || keep) return rv;
            if ((rv = active.operation->update(pData, ulDataLen, false)) != CKR_OK) return rv;
            return signNow(active, pSignature, pulSignatureLen);
        });
    }));
}

CK_RV PKCS11::C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pPart == nullptr && ulPartLen > 0) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked(
        [&] { return updateOperation<PKCS11_Sign>(hSession, PKCS11_Operation::OPERATION_SIGN, pPart, ulPartLen); }));
}

CK_RV PKCS11::C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pulSignatureLen == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        return onOperation<PKCS11_Sign>(hSession, PKCS11_Operation::OPERATION_SIGN, [&](auto& active, bool& keep) {
            const CK_RV rv = sizeFirst(active.signatureLength(), pSignature, pulSignatureLen, keep);
            if (rv != CKR_OK || keep) return rv;
            return signNow(active, pSignature, pulSignatureLen);
        });
    }));
}

CK_RV PKCS11::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pMechanism == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked(
        [&] { return initOperation<PKCS11_Verify>(hSession, *pMechanism, hKey, PKCS11_Operation::OPERATION_VERIFY); }));
}

CK_RV PKCS11::C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG ulSignatureLen)
{
    MW_CALL(MW_LOG_PKCS11);
    MW_INFO(MW_LOG_PKCS11, "ulDataLen: %lu, ulSignatureLen: %lu", ulDataLen, ulSignatureLen);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if ((pData == nullptr && ulDataLen > 0) || (pSignature == nullptr && ulSignatureLen > 0))
        MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        return onOperation<PKCS11_Verify>(hSession, PKCS11_Operation::OPERATION_VERIFY, [&](auto& active, bool&) {
            if (CK_RV rv = notMultiPart(*active.operation)) return rv;
            if (CK_RV rv = active.operation->update(pData, ulDataLen, false)) return rv;
            return verifyNow(active, pSignature, ulSignatureLen);
        });
    }));
}

CK_RV PKCS11::C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pPart == nullptr && ulPartLen > 0) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        return updateOperation<PKCS11_Verify>(hSession, PKCS11_Operation::OPERATION_VERIFY, pPart, ulPartLen);
    }));
}

CK_RV PKCS11::C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pSignature == nullptr && ulSignatureLen > 0) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        return onOperation<PKCS11_Verify>(hSession, PKCS11_Operation::OPERATION_VERIFY, [&](auto& active, bool&) {
            return verifyNow(active, pSignature, ulSignatureLen);
        });
    }));
}
