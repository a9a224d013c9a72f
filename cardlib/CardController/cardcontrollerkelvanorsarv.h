#pragma once
// Card controller of the KELVANOR_SARV card.

#include "CardController/cardcontroller.h"

class MW_CardControllerKelvanorSarv : public MW_CardController {
public:
    MW_CardControllerKelvanorSarv(MW_Controller* controller, CardProfile profile, bool sharedMode);
    ~MW_CardControllerKelvanorSarv() override;

    // A controller when the connected card's ATR matches a KELVANOR_SARV profile
    // (masked), else null.
    static std::unique_ptr<MW_CardController> checkController(MW_Controller* controller, bool sharedMode);
};
