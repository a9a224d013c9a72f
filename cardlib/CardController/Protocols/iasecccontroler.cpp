/*
 * Runs the IAS-ECC key agreement against a card and reopens the channel after a loss. One run
 * selects the DF, sends the MSE Set command built by MW_IASECC, sends Get SDO and lets the
 * protocol compute the secret from the card's answer and the caller's record. Both commands and
 * their responses share one MW_APDU, so a response has to be used before the next command is
 * built. The MW_Controller overloads wrap the controller in an adapter and run the same code.
 */
#include "CardController/Protocols/iasecccontroler.h"

#include "CardController/Protocols/controlleraccess.h"

#include "Protocols/iasecc.h"
#include "Common/trace.h"

MW_TRACE_SOURCE("CardController/Protocols/iasecccontroler", MW_ErrorDomain::IasEcc);

namespace {

// 90 00, or a 63 xx warning other than 63 00, 63 10, 63 20 and 63 30.
bool statusAccepted(const MW_APDU& apdu)
{
    // The mask 0xCF drops bits 4 and 5 of SW2: 63 C2 leaves C2 and is accepted, 63 20 leaves 00
    // and is refused.
    return (apdu.SW1 == 0x90 && apdu.SW2 == 0x00) || (apdu.SW1 == 0x63 && (apdu.SW2 & 0xCF) != 0);
}

void buildCommand(MW_APDU& apdu, unsigned char ins, unsigned char p1, unsigned char p2, const MW_Bytes& data)
{
    apdu.clear();
    apdu.setCLA(0x00);
    apdu.setINS(ins);
    apdu.setP1(p1);
    apdu.setP2(p2);
    apdu.setData(data.data());
}

// Clears the exchange and wipes the record's session before giving the error code, so a run that
// breaks off after the DF selection leaves no half-built session behind.
int failed(MW_IASECCControler::iasecc_params* params, MW_APDU& apdu)
{
    apdu.clear();
    params->wipeSession();
    return MW_IASECC_ERROR_FAILED;
}

}  // namespace

int MW_IASECCControler::performIASECC(MW_IASECCCardAccess* card, iasecc_params* params)
{
    MW_CALL(MW_LOG_PROTOCOL_CONTROLLER);
    if (!card) {
        MW_ERROR("Controller is nullptr");
        return MW_IASECC_ERROR_INVALID_ARGUMENT;
    }
    if (!params) {
        MW_ERROR("Parrams is nullptr");
        return MW_IASECC_ERROR_INVALID_ARGUMENT;
    }
    std::vector<unsigned char> path = params->path.dataVector();
    // An empty path in the record stands for the master file.
    if (path.empty()) path = {0x3F, 0x00};
    long rc = card->selectDF(path);
    if (rc != 0) {
        MW_ERROR("Error when select Master File | error: %ld", rc);
        return MW_IASECC_ERROR_FAILED;
    }
    MW_IASECC protocol;
    MW_APDU apdu;
    MW_Bytes data;
    if (protocol.mseSet(params, data) != 0) {
        MW_ERROR("Error when create Mse Set command");
        return failed(params, apdu);
    }
    buildCommand(apdu, 0x22, 0x41, 0xA6, data);
    rc = card->sendApdu(apdu);
    if (rc != 0) {
        MW_ERROR("Error when send Mse Set | error: %ld", rc);
        return failed(params, apdu);
    }
    if (!statusAccepted(apdu)) {
        MW_ERROR("Error in Mse Set | Wrong SW | SW1:%2x SW2:%2x", apdu.SW1, apdu.SW2);
        return failed(params, apdu);
    }
    protocol.getSDO(params, data);
    buildCommand(apdu, 0xCB, 0x3F, 0xFF, data);
    rc = card->sendApdu(apdu);
    if (rc != 0) {
        MW_ERROR("Error when send Get SDO | error: %ld", rc);
        return failed(params, apdu);
    }
    if (!statusAccepted(apdu)) {
        MW_ERROR("Error in Get SDO | Wrong SW | SW1:%2x SW2:%2x", apdu.SW1, apdu.SW2);
        return failed(params, apdu);
    }
    MW_Bytes response(apdu.responseData);
    if (protocol.computeSecret(params, response) != 0) return failed(params, apdu);
    apdu.clear();
    MW_INFO(MW_LOG_PROTOCOL_CONTROLLER, "Security channel establish succesfully");
    return MW_IASECC_SUCCESS;
}

int MW_IASECCControler::restoreIASECC(MW_IASECCCardAccess* card, iasecc_params* params)
{
    if (!card) {
        MW_ERROR("Controller is nullptr");
        return MW_IASECC_ERROR_INVALID_ARGUMENT;
    }
    if (!params) {
        MW_ERROR("Params is nullptr");
        return MW_IASECC_ERROR_INVALID_ARGUMENT;
    }
    // The old channel is closed before a new one is opened; if closing fails, no new agreement is
    // tried.
    if (card->destroySecureConnection() != 0) return MW_IASECC_ERROR_FAILED;
    if (card->performSecureConnection() != 0) return MW_IASECC_ERROR_FAILED;
    MW_INFO(MW_LOG_PROTOCOL_CONTROLLER, "Security channel restore succesfully");
    return MW_IASECC_SUCCESS;
}

int MW_IASECCControler::performIASECC(MW_Controller* controller, iasecc_params* params)
{
    if (!controller) {
        MW_ERROR("Controller is nullptr");
        return MW_IASECC_ERROR_INVALID_ARGUMENT;
    }
    // The adapter lives on the stack for this one call. The null test has to come first, because
    // &access is never null and the other overload could not notice a missing controller.
    MW_ControllerIASECCAccess access(controller);
    return performIASECC(&access, params);
}

int MW_IASECCControler::restoreIASECC(MW_Controller* controller, iasecc_params* params)
{
    if (!controller) {
        MW_ERROR("Controller is nullptr");
        return MW_IASECC_ERROR_INVALID_ARGUMENT;
    }
    MW_ControllerIASECCAccess access(controller);
    return restoreIASECC(&access, params);
}
