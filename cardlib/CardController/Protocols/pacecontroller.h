#pragma once
// Runs PACE v2 over a card connection and leaves the keys of the secure
// messaging channel in a record that the caller (the card controller) owns.
// All operations are static; the record carries everything from one run to
// the next.
//
// The card is reached through `MW_PaceCardAccess`: the card controller's
// adapter to `MW_Controller` (select, read, transmit, status check and the
// controller's own channel operations). Tests give it a transport of their own.

#include <vector>

#include "Common/errors.h"
#include "Data/bytes.h"
#include "Protocols/pacev2.h"
#include "apdu.h"

class MW_Controller;

// What the PACE controller needs of the card connection. Every long result is
// 0 or a library code (`MW_LIB_ERROR_*`).
class MW_PaceCardAccess {
public:
    virtual ~MW_PaceCardAccess() = default;
    // Selects the master file 3F 00.
    virtual long selectMasterFile() = 0;
    // Reads the whole of EF.CardAccess (01 1C under 3F 00).
    virtual long readCardAccess(std::vector<unsigned char>& content) = 0;
    // Transmits one command (protected when the channel is open); the response
    // data and status word are left in the same object.
    virtual long sendApdu(MW_APDU& command) = 0;
    // The command set's judgement of the status word for a PACE step
    // (`MW_Card::operation` code): 0 for 90 00.
    virtual long checkResponseSW(int operation, MW_APDU& response);
    // The controller's channel operations, used by `restorePACE`.
    virtual long destroySecureConnection() = 0;
    virtual long performSecureConnection(const SecureVector<unsigned char>& password, DRIVER::TYPE_PASSWORD type) = 0;
};

class MW_PaceController {
public:
    // The PACE session record (defined with the protocol).
    using pace_params = MW_Pace::pace_params;

    // Status-check operations of the PACE steps (`MW_Card::operation`).
    enum {
        OP_MSE = 11,
        OP_PACE_KEY_AGREEMENT = 14,
        OP_PACE_GET_NONCE = 16,
        OP_PACE_MAP_NONCE = 17,
        OP_PACE_MUTUAL_AUTHENTICATE = 18
    };

    // Runs the whole protocol. For `DRIVER::PASSWORD_MRZ` the secret is the
    // MRZ text, or the 20-byte digest of its MRZ information (the form the
    // record keeps, so a channel opened with an MRZ can be restored).
    static int performPACE(MW_PaceCardAccess* card, const std::vector<unsigned char>& secret,
                           const DRIVER::TYPE_PASSWORD& type, pace_params* params);
    static int performPACE(MW_PaceCardAccess* card, const SecureVector<unsigned char>& secret,
                           const DRIVER::TYPE_PASSWORD& type, pace_params* params);
    // Closes the channel and runs PACE again with the secret kept in the record.
    static long restorePACE(MW_PaceCardAccess* card, pace_params* params);

    // The same over a session controller (`MW_Controller::sendApdu` and its
    // secure-connection operations).
    static int performPACE(MW_Controller* controller, const std::vector<unsigned char>& secret,
                           const DRIVER::TYPE_PASSWORD& type, pace_params* params);
    static int performPACE(MW_Controller* controller, const SecureVector<unsigned char>& secret,
                           const DRIVER::TYPE_PASSWORD& type, pace_params* params);
    static long restorePACE(MW_Controller* controller, pace_params* params);

    // Test seam: the run uses the given object (whose ephemeral keys a test may
    // have fixed) instead of a fresh one.
    static int performPACE(MW_PaceCardAccess* card, const SecureVector<unsigned char>& secret,
                           const DRIVER::TYPE_PASSWORD& type, pace_params* params, MW_Pace& run);
};
