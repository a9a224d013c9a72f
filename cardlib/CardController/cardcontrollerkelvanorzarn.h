#pragma once
// Card controller of the KELVANOR_TOVU, KELVANOR_SARV_II and KELVANOR_TOVU_CL
// cards. It keeps the profile it was built with; its card type names the model.

#include "CardController/cardcontroller.h"

class MW_CardControllerKelvanorZARN : public MW_CardController {
public:
    MW_CardControllerKelvanorZARN(MW_Controller* controller, bool sharedMode, CardProfile profile);
    ~MW_CardControllerKelvanorZARN() override;

    // A controller when the connected card's ATR equals, byte for byte, the ATR
    // of one of the three models, else null.
    static std::unique_ptr<MW_CardController> checkController(MW_Controller* controller, bool sharedMode);
};
