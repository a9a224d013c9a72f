#include "CardController/cardcontroller.h"

#include "logger.h"

static const char* const kSrc = "CardController/cardcontroller";

MW_CardController::MW_CardController(MW_Controller* c, CardProfile p, bool shared)
    : controller(c), profile(std::move(p)), sharedMode(shared) {}

MW_CardController::~MW_CardController() = default;

std::unique_ptr<MW_CardController> MW_CardController::checkController(MW_Controller* c, bool shared) {
    if (!c) {
        MW_LoggerC::retPtr2(__FUNCTION__, kSrc, __LINE__, true, MW_LOG_ERROR, "Controller is nullptr");
        return nullptr;
    }
    return std::make_unique<MW_CardController>(c, CardProfile(), shared);
}

bool MW_CardController::atrMatches(const CardProfile& p, const std::vector<unsigned char>& atr) {
    return p.matchesATR(atr);
}
