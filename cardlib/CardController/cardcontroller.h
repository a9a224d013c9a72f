#pragma once
// The card controller base class: which files, PINs and keys a card model has.
// It also serves cards that match no profile (the generic controller).

#include <memory>

#include "cardprofiles.h"

class MW_Controller;

class MW_CardController {
public:
    MW_CardController(MW_Controller* controller, CardProfile profile, bool sharedMode);
    MW_CardController(const MW_CardController&) = delete;
    MW_CardController& operator=(const MW_CardController&) = delete;
    virtual ~MW_CardController();

    // A generic controller for whatever card the controller has connected; null
    // for a null controller.
    static std::unique_ptr<MW_CardController> checkController(MW_Controller* controller, bool sharedMode);

    const CardProfile& getProfile() const { return profile; }
    bool isSharedMode() const { return sharedMode; }

protected:
    // True when `atr` is the ATR of `profile` (masked when the profile has a mask).
    static bool atrMatches(const CardProfile& profile, const std::vector<unsigned char>& atr);

    MW_Controller* controller;
    CardProfile profile;
    bool sharedMode;
};
