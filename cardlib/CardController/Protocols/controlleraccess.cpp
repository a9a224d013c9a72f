/*
 * Adapters that let the PACE and IAS-ECC protocol controllers reach the card through
 * MW_Controller. Each method forwards to the wrapped controller and hands back its return code
 * unchanged, adding only fixed arguments such as file identifiers and flags. The controller
 * pointer is used without a null check, so it must be valid for as long as the adapter is in use.
 */
#include "CardController/Protocols/controlleraccess.h"

#include "Controller/controller.h"

namespace {
const std::vector<uint8_t> kMasterFile = {0x3F, 0x00};
const std::vector<uint8_t> kCardAccess = {0x01, 0x1C};
}  // namespace

long MW_ControllerPaceAccess::selectMasterFile()
{
    return controller->select({}, nullptr, kMasterFile, true);
}

long MW_ControllerPaceAccess::readCardAccess(std::vector<unsigned char>& content)
{
    // Read right after selectMasterFile(): the file is selected under the master file
    // that selection made, without selecting it once more.
    return controller->read(content, kMasterFile, kCardAccess, 0, 0, nullptr, false, true,
                            MW_Controller::READ_MODE_CACHE, {});
}

long MW_ControllerPaceAccess::sendApdu(MW_APDU& command)
{
    return controller->sendApdu(command, true, true);
}

// The operation travels as a plain int through the PACE interface and is cast back here without a
// range check, so callers must pass values of MW_Card::operation.
long MW_ControllerPaceAccess::checkResponseSW(int operation, MW_APDU& response)
{
    return controller->checkResponseSWApdu(static_cast<MW_Card::operation>(operation), response);
}

long MW_ControllerPaceAccess::destroySecureConnection()
{
    return controller->destroySecureConnection();
}

long MW_ControllerPaceAccess::performSecureConnection(const SecureVector<unsigned char>& password,
                                                      DRIVER::TYPE_PASSWORD type)
{
    return controller->performSecureConnection(password, type);
}

long MW_ControllerIASECCAccess::selectDF(const std::vector<unsigned char>& path)
{
    return controller->select({}, nullptr, path, true);
}

long MW_ControllerIASECCAccess::sendApdu(MW_APDU& command)
{
    return controller->sendApdu(command, true, true);
}

long MW_ControllerIASECCAccess::destroySecureConnection()
{
    return controller->destroySecureConnection();
}

long MW_ControllerIASECCAccess::performSecureConnection()
{
    return controller->performSecureConnection();
}
