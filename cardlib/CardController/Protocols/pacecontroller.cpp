/*
 * Opens a PACE channel to a card and reopens it after a loss. performPACE checks the secret, reads
 * Card Access to choose the parameters, sends MSE:Set AT and then runs four General Authenticate
 * steps. MW_Pace does the cryptography and needs its calls in this order, since each step builds
 * on the one before; MW_PaceCardAccess carries the commands. One MW_APDU and one scratch buffer
 * serve the whole run, and after the argument checks every exit goes through finish, which clears
 * both. restorePACE closes the channel and has the card access open it again with the recorded
 * password.
 */
#include "CardController/Protocols/pacecontroller.h"

#include "CardController/Protocols/controlleraccess.h"

#include "Protocols/pacev2.h"
#include "Common/trace.h"
#include "Protocols/smcrypto.h"

using Buffer = SecureVector<unsigned char>;
using namespace MW_SCCrypto;

MW_TRACE_SOURCE("CardController/Protocols/pacecontroller", MW_ErrorDomain::Pace);

namespace {

// Length by which an MRZ secret is taken for a digest: 20 bytes skip calculateMRZInfo, any other
// length goes through it.
constexpr size_t kMrzDigestLength = 20;

// Empties the apdu first, so nothing of the previous exchange reaches the new command. data must
// therefore be a buffer of its own, not the apdu's response. Empty data leaves the data field
// unset.
void buildCommand(MW_APDU& apdu, unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2,
                  const Buffer& data, long le)
{
    apdu.clear();
    apdu.setCLA(cla);
    apdu.setINS(ins);
    apdu.setP1(p1);
    apdu.setP2(p2);
    if (data.size()) apdu.setData(data);
    apdu.setLe(le);
}

// Status accepted after MSE:Set AT: 90 00, or a 63 xx warning other than
// 63 00, 63 10, 63 20 and 63 30 (63 Cx counts the tries left).
bool mseStatusAccepted(long check, const MW_APDU& apdu)
{
    // check is the verdict of checkResponseSW, and 0 passes at once. Otherwise 0xCF masks bits 4
    // and 5 out of SW2: 63 C2 leaves C2 and passes, 63 10 leaves 00 and fails.
    return check == 0 || (apdu.SW1 == 0x63 && (apdu.SW2 & 0xCF) != 0);
}

// Sends one General Authenticate step (chained, Le 00) and judges its status
// word; 0, or `errorCode` after logging the failure.
int sendStep(MW_PaceCardAccess* card, MW_APDU& apdu, const Buffer& data, int operation, int errorCode,
             const char* sendError, const char* statusError)
{
    // CLA 10 marks a command of a chain with more to follow; the closing step, mutual
    // authentication, is sent by performPACE itself with CLA 00.
    buildCommand(apdu, 0x10, 0x86, 0x00, 0x00, data, 0);
    long rc = card->sendApdu(apdu);
    if (rc != 0) {
        MW_ERROR(sendError, rc);
        return errorCode;
    }
    rc = card->checkResponseSW(operation, apdu);
    if (rc != 0) {
        MW_ERROR(statusError, rc, apdu.SW1, apdu.SW2);
        return errorCode;
    }
    return 0;
}

// Ends a run: wipes the working buffers, and on failure the session keys, the
// counter and the secret of the record (its type stays). A secret the card refused
// is of no use for a restore, and the one of an earlier channel is kept by the card
// controller; a copy left in the record would only outlive the check in memory.
int finish(int result, MW_APDU& apdu, Buffer& work, MW_PaceController::pace_params* params)
{
    apdu.clear();
    wipe(work);
    // On success the session and the password stay in the record, where restorePACE later finds
    // the password.
    if (result != 0) {
        params->wipeSession();
        wipe(params->password);
    }
    return result;
}

}  // namespace

// Default for adapters that do not override it: the operation is ignored and only 90 00 counts as
// success.
long MW_PaceCardAccess::checkResponseSW(int, MW_APDU& response)
{
    return response.SW1 == 0x90 && response.SW2 == 0x00 ? 0 : MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR;
}

int MW_PaceController::performPACE(MW_PaceCardAccess* card, const std::vector<unsigned char>& secret,
                                   const DRIVER::TYPE_PASSWORD& type, pace_params* params)
{
    Buffer copy = fromVector(secret);
    const int rc = performPACE(card, copy, type, params);
    wipe(copy);
    return rc;
}

int MW_PaceController::performPACE(MW_PaceCardAccess* card, const Buffer& secret, const DRIVER::TYPE_PASSWORD& type,
                                   pace_params* params)
{
    // The protocol object carries state from step to step, so each run starts with a fresh one.
    MW_Pace run;
    return performPACE(card, secret, type, params, run);
}

// Does the whole run with a protocol object given by the caller. The result names the stage that
// failed; the underlying error is only logged. Once card and params have passed the null checks,
// any failure wipes the session and the password in the record.
int MW_PaceController::performPACE(MW_PaceCardAccess* card, const Buffer& secret, const DRIVER::TYPE_PASSWORD& type,
                                   pace_params* params, MW_Pace& pace)
{
    MW_CALL(MW_LOG_PROTOCOL_CONTROLLER);
    if (!card) {
        MW_ERROR("Controller is nullptr");
        return MW_PACE_ERROR_INVALID_ARGUMENT;
    }
    if (!params) {
        MW_ERROR("Parrams is nullptr");
        return MW_PACE_ERROR_INVALID_ARGUMENT;
    }
    // The password of an earlier run is wiped before secret is copied, so secret must not be a
    // reference to params->password itself. restorePACE passes a copy.
    wipe(params->password);
    MW_APDU apdu;
    Buffer work(secret);
    long rc;

    // The secret. An MRZ comes as its text, or (when a channel is restored)
    // as the 20-byte digest of its MRZ information that the record keeps.
    if (type == DRIVER::PASSWORD_MRZ && work.size() != kMrzDigestLength) {
        rc = pace.calculateMRZInfo(work);
        if (rc != 0) {
            MW_ERROR("Calculate MRZ INFO | error: %ld", rc);
            return finish(MW_PACE_ERROR_INVALID_ARGUMENT, apdu, work, params);
        }
    }
    rc = pace.verifySecret(params, work, type);
    // The plain secret is not needed in work after this check; from here on work is scratch space
    // for command data and responses.
    wipe(work);
    if (rc != 0) {
        MW_ERROR("Error when verify secret type and length | error: %ld", rc);
        return finish(MW_PACE_ERROR_INVALID_ARGUMENT, apdu, work, params);
    }

    // The master file has to be selected before Card Access is read, because readCardAccess in the
    // controller's adapter relies on this selection instead of making its own.
    rc = card->selectMasterFile();
    if (rc != 0) {
        MW_ERROR("Error when select Master File | error: %ld", rc);
        return finish(MW_PACE_ERROR_READ_CARD_ACCESS, apdu, work, params);
    }
    std::vector<unsigned char> cardAccess;
    rc = card->readCardAccess(cardAccess);
    if (rc != 0) {
        MW_ERROR("Error when read Card Access | error: %ld", rc);
        return finish(MW_PACE_ERROR_READ_CARD_ACCESS, apdu, work, params);
    }
    rc = pace.selectPaceParams(params, cardAccess);
    if (rc != 0) {
        MW_ERROR("Error when select PACE params | error: %ld", rc);
        return finish(MW_PACE_ERROR_READ_CARD_ACCESS, apdu, work, params);
    }
    // MSE:Set AT.
    rc = pace.mseSet(params, work);
    if (rc != 0) {
        MW_ERROR("Error when create Mse Set command | error: %ld", rc);
        return finish(MW_PACE_ERROR_MSE_SET, apdu, work, params);
    }
    buildCommand(apdu, 0x00, 0x22, 0xC1, 0xA4, work, -1);
    rc = card->sendApdu(apdu);
    if (rc != 0) {
        MW_ERROR("Error when send Mse Set | error: %ld", rc);
        return finish(MW_PACE_ERROR_MSE_SET, apdu, work, params);
    }
    rc = card->checkResponseSW(OP_MSE, apdu);
    if (!mseStatusAccepted(rc, apdu)) {
        MW_ERROR("Error in Mse Set : %ld | Wrong SW | SW1:%2x SW2:%2x", rc, apdu.SW1, apdu.SW2);
        return finish(MW_PACE_ERROR_MSE_SET, apdu, work, params);
    }

    // Step 1: the encrypted nonce.
    wipe(work);
    // An empty template, tag 7C with length 0: the nonce request has no data to send.
    const unsigned char emptyTemplate[2] = {0x7C, 0x00};
    rc = sendStep(card, apdu, fromBytes(emptyTemplate, 2), OP_PACE_GET_NONCE, MW_PACE_ERROR_GET_NONCE,
                  "Error when send Get encrypted nonce | error: %ld",
                  "Error in Get encrypted nonce : %ld | Wrong SW | SW1:%2x SW2:%2x");
    // rc now holds the stage code that was given to sendStep, not a card error, so it is returned
    // as it is.
    if (rc != 0) return finish(static_cast<int>(rc), apdu, work, params);
    work = apdu.responseData;
    rc = pace.decryptNonce(params, work);
    if (rc != 0) {
        MW_ERROR("Error decrypt nonce | error: %ld", rc);
        return finish(MW_PACE_ERROR_DECRYPT_NONCE, apdu, work, params);
    }

    // Step 2: Generic Mapping.
    apdu.clear();
    wipe(work);
    rc = pace.prepareMappingNonce(work);
    if (rc != 0) {
        MW_ERROR("Error in prepare map nonce | error: %ld", rc);
        return finish(MW_PACE_ERROR_PREPARE_MAPPING, apdu, work, params);
    }
    rc = sendStep(card, apdu, work, OP_PACE_MAP_NONCE, MW_PACE_ERROR_PREPARE_MAPPING,
                  "Error when send prepare map nonce | error: %ld",
                  "Error in prepare map nonce: %ld | Wrong SW | SW1:%2x SW2:%2x");
    if (rc != 0) return finish(static_cast<int>(rc), apdu, work, params);
    wipe(work);
    work = apdu.responseData;
    rc = pace.mappingNonce(work);
    if (rc != 0) {
        MW_ERROR("Error in map nonce | error: %ld", rc);
        return finish(MW_PACE_ERROR_MAPPING, apdu, work, params);
    }

    // Step 3: key agreement on the mapped curve.
    apdu.clear();
    wipe(work);
    rc = pace.prepareKeyAgreement(work);
    if (rc != 0) {
        MW_ERROR("Error in key agrement | error: %ld", rc);
        return finish(MW_PACE_ERROR_KEY_AGREEMENT, apdu, work, params);
    }
    rc = sendStep(card, apdu, work, OP_PACE_KEY_AGREEMENT, MW_PACE_ERROR_KEY_AGREEMENT,
                  "Error when send key agrement | error: %ld",
                  "Error in key agrement : %ld | Wrong SW | SW1:%2x SW2:%2x");
    if (rc != 0) return finish(static_cast<int>(rc), apdu, work, params);
    wipe(work);
    work = apdu.responseData;
    rc = pace.keyAgreement(work);
    if (rc != 0) {
        MW_ERROR("Error in key agrement | error: %ld", rc);
        return finish(MW_PACE_ERROR_KEY_AGREEMENT, apdu, work, params);
    }
    // The token calls below work on the same record, so the keys have to be computed first. Until
    // verifyToken succeeds they are unconfirmed, and a failure from here on wipes them through
    // finish.
    rc = pace.calculateSecretAndSessionKeys(params);
    if (rc != 0) {
        MW_ERROR("Error in Calculate KEY | error: %ld", rc);
        return finish(MW_PACE_ERROR_SESSION_KEYS, apdu, work, params);
    }

    // Step 4: mutual authentication.
    apdu.clear();
    wipe(work);
    rc = pace.calculateToken(params, work);
    if (rc != 0) {
        MW_ERROR("Error in Calculate token | error: %ld", rc);
        return finish(MW_PACE_ERROR_TOKEN, apdu, work, params);
    }
    // CLA 00 closes the chain. The step does not use sendStep, because its status has to be sorted
    // into two different errors.
    buildCommand(apdu, 0x00, 0x86, 0x00, 0x00, work, 0);
    rc = card->sendApdu(apdu);
    if (rc != 0) {
        MW_ERROR("Error when send Mutual Authenticate | error: %ld", rc);
        return finish(MW_PACE_ERROR_MUTUAL_AUTHENTICATE, apdu, work, params);
    }
    rc = card->checkResponseSW(OP_PACE_MUTUAL_AUTHENTICATE, apdu);
    // Tested before rc, and whatever rc says, so that a failed authentication gets its own code:
    // 69 82 or 63 C1 gives AUTHENTICATION_FAILED, while another status that checkResponseSW
    // rejects, such as 6A 80, ends as MUTUAL_AUTHENTICATE.
    if ((apdu.SW1 == 0x69 && apdu.SW2 == 0x82) || apdu.SW1 == 0x63) {
        MW_ERROR("Error in Mutual Authenticate : %ld | Authentication Failed | Wrong SW | SW1:%2x SW2:%2x ", rc,
                 apdu.SW1, apdu.SW2);
        return finish(MW_PACE_ERROR_AUTHENTICATION_FAILED, apdu, work, params);
    }
    if (rc != 0) {
        MW_ERROR("Error in Mutual Authenticate : %ld | Wrong SW | SW1:%2x SW2:%2x ", rc, apdu.SW1, apdu.SW2);
        return finish(MW_PACE_ERROR_MUTUAL_AUTHENTICATE, apdu, work, params);
    }
    wipe(work);
    work = apdu.responseData;
    // The card's token is the proof that it derived the same keys; without this check the channel
    // would be reported open on the card's status word alone.
    rc = pace.verifyToken(work, params);
    if (rc != 0) {
        MW_ERROR("Error in verify token | error: %ld", rc);
        return finish(MW_PACE_ERROR_MUTUAL_AUTHENTICATE, apdu, work, params);
    }
    MW_INFO(MW_LOG_PROTOCOL_CONTROLLER, "Security channel establish succesfully");
    return finish(MW_PACE_ERROR_SUCCESS, apdu, work, params);
}

long MW_PaceController::restorePACE(MW_PaceCardAccess* card, pace_params* params)
{
    if (!card) {
        MW_ERROR("Controller is nullptr");
        return MW_PACE_ERROR_INVALID_ARGUMENT;
    }
    if (!params) {
        MW_ERROR("Params is nullptr");
        return MW_PACE_ERROR_INVALID_ARGUMENT;
    }
    const DRIVER::TYPE_PASSWORD type = params->passwordType;
    // Copied before the channel is closed, so reopening does not depend on what happens to the
    // record meanwhile; performPACE, for one, wipes params->password as it starts.
    Buffer password(params->password);
    // Errors of the card access are returned unchanged here, not translated into stage codes as in
    // performPACE.
    long rc = card->destroySecureConnection();
    if (rc != 0) {
        MW_ERROR("Error in destroy PACE | error: %ld", rc);
        wipe(password);
        return rc;
    }
    rc = card->performSecureConnection(password, type);
    wipe(password);
    if (rc != 0) {
        MW_ERROR("Error in Perform PACE | error: %ld", rc);
        return rc;
    }
    MW_INFO(MW_LOG_PROTOCOL_CONTROLLER, "Security channel restore succesfully");
    return 0;
}

int MW_PaceController::performPACE(MW_Controller* controller, const std::vector<unsigned char>& secret,
                                   const DRIVER::TYPE_PASSWORD& type, pace_params* params)
{
    Buffer copy = fromVector(secret);
    const int rc = performPACE(controller, copy, type, params);
    wipe(copy);
    return rc;
}

int MW_PaceController::performPACE(MW_Controller* controller, const Buffer& secret, const DRIVER::TYPE_PASSWORD& type,
                                   pace_params* params)
{
    if (!controller) {
        MW_ERROR("Controller is nullptr");
        return MW_PACE_ERROR_INVALID_ARGUMENT;
    }
    // The adapter exists only for this call and does not check its pointer, hence the null test
    // before it.
    MW_ControllerPaceAccess access(controller);
    return performPACE(&access, secret, type, params);
}

long MW_PaceController::restorePACE(MW_Controller* controller, pace_params* params)
{
    if (!controller) {
        MW_ERROR("Controller is nullptr");
        return MW_PACE_ERROR_INVALID_ARGUMENT;
    }
    MW_ControllerPaceAccess access(controller);
    return restorePACE(&access, params);
}
