#pragma once
// The secure-channel controllers' view of a card connection, over
// `MW_Controller`: what the card controllers hand to PACE and to the IAS-ECC
// key agreement.

#include "CardController/Protocols/iasecccontroler.h"
#include "CardController/Protocols/pacecontroller.h"

class MW_Controller;

class MW_ControllerPaceAccess : public MW_PaceCardAccess {
public:
    explicit MW_ControllerPaceAccess(MW_Controller* controller) : controller(controller) {}
    long selectMasterFile() override;
    long readCardAccess(std::vector<unsigned char>& content) override;
    long sendApdu(MW_APDU& command) override;
    long checkResponseSW(int operation, MW_APDU& response) override;
    long destroySecureConnection() override;
    long performSecureConnection(const SecureVector<unsigned char>& password, DRIVER::TYPE_PASSWORD type) override;

private:
    MW_Controller* controller;
};

class MW_ControllerIASECCAccess : public MW_IASECCCardAccess {
public:
    explicit MW_ControllerIASECCAccess(MW_Controller* controller) : controller(controller) {}
    long selectDF(const std::vector<unsigned char>& path) override;
    long sendApdu(MW_APDU& command) override;
    long destroySecureConnection() override;
    long performSecureConnection() override;

private:
    MW_Controller* controller;
};
