#pragma once
// Opens the secure channel of the card with the IAS-ECC Diffie-Hellman key
// agreement and reopens it after a loss. Static operations only; the card
// controller owns the session record.
//
// The card is reached through `MW_IASECCCardAccess`, the card controller's
// adapter to `MW_Controller`; tests give it a transport of their own.

#include <vector>

#include "Common/errors.h"
#include "Data/bytes.h"
#include "Protocols/iasecc.h"
#include "apdu.h"

class MW_Controller;

class MW_IASECCCardAccess {
public:
    virtual ~MW_IASECCCardAccess() = default;
    // Selects the DF (a path; 3F 00 for the master file).
    virtual long selectDF(const std::vector<unsigned char>& path) = 0;
    // Transmits one command (protected when the channel is open); the response
    // data and status word are left in the same object.
    virtual long sendApdu(MW_APDU& command) = 0;
    // The controller's own channel operations, used by `restoreIASECC`.
    virtual long destroySecureConnection() = 0;
    virtual long performSecureConnection() = 0;
};

class MW_IASECCControler {
public:
    // The session record (defined with the protocol).
    using iasecc_params = MW_IASECC::iasecc_params;

    static int performIASECC(MW_IASECCCardAccess* card, iasecc_params* params);
    static int restoreIASECC(MW_IASECCCardAccess* card, iasecc_params* params);

    // The same over a session controller.
    static int performIASECC(MW_Controller* controller, iasecc_params* params);
    static int restoreIASECC(MW_Controller* controller, iasecc_params* params);
};
