/*
 * Looks up, adds and removes a session's running operations by scanning its list for a type.
 * createOperation refuses a type already listed, so the first match that getOperation and
 * deleteOperation act on is the only one. Each result goes through MW_CK_RETURN for logging,
 * except plain CKR_OK, which is returned silently.
 */
#include <algorithm>

#include "Common/trace.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("pkcs11_operation", MW_ErrorDomain::Library);

CK_RV PKCS11::getOperation(MW_PKCS::session_data* session, PKCS11_Operation::operation_type type,
                           std::shared_ptr<PKCS11_Operation>& out)
{
    // Cleared first, so a failed lookup cannot leave the caller with an operation from an earlier
    // call.
    out.reset();
    if (session == nullptr) MW_CK_RETURN(CKR_SESSION_HANDLE_INVALID);
    for (const auto& operation : session->operations) {
        if (operation && operation->getOperationType() == type) {
            out = operation;
            return CKR_OK;
        }
    }
    MW_CK_RETURN(CKR_OPERATION_NOT_INITIALIZED);
}

CK_RV PKCS11::createOperation(MW_PKCS::session_data* session, const std::shared_ptr<PKCS11_Operation>& operation)
{
    if (session == nullptr) MW_CK_RETURN(CKR_SESSION_HANDLE_INVALID);
    // OPERATION_NONE is refused like a null pointer: it names no kind of operation that a caller
    // could look up later.
    if (!operation || operation->getOperationType() == PKCS11_Operation::OPERATION_NONE)
        MW_CK_RETURN(CKR_FUNCTION_FAILED);
    const auto type = operation->getOperationType();
    const bool active = std::any_of(session->operations.begin(), session->operations.end(),
                                    [type](const auto& op) { return op && op->getOperationType() == type; });
    // The running operation of that type goes on untouched.
    if (active) MW_CK_RETURN(CKR_OPERATION_ACTIVE);
    session->operations.push_back(operation);
    return CKR_OK;
}

CK_RV PKCS11::deleteOperation(MW_PKCS::session_data* session, PKCS11_Operation::operation_type type)
{
    if (session == nullptr) MW_CK_RETURN(CKR_SESSION_HANDLE_INVALID);
    auto& list = session->operations;
    auto found =
        std::find_if(list.begin(), list.end(), [type](const auto& op) { return op && op->getOperationType() == type; });
    if (found == list.end()) MW_CK_RETURN(CKR_OPERATION_NOT_INITIALIZED);
    // Erasing shifts the later entries, so this must not be called while looping over
    // session->operations.
    list.erase(found);
    return CKR_OK;
}
