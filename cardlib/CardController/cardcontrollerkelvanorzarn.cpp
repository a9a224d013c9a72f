#include "CardController/cardcontrollerkelvanorzarn.h"

#include "Controller/controller.h"
#include "logger.h"

static const char* const kSrc = "CardController/cardcontrollerkelvanorzarn";

MW_CardControllerKelvanorZARN::MW_CardControllerKelvanorZARN(MW_Controller* c, bool shared, CardProfile p)
    : MW_CardController(c, std::move(p), shared)
{
}

MW_CardControllerKelvanorZARN::~MW_CardControllerKelvanorZARN() = default;

std::unique_ptr<MW_CardController> MW_CardControllerKelvanorZARN::checkController(MW_Controller* c, bool shared)
{
    if (!c) {
        MW_LoggerC::retPtr2(__FUNCTION__, kSrc, __LINE__, true, MW_LOG_ERROR, "Controller is nullptr");
        return nullptr;
    }
    std::vector<CardProfile> models;
    for (const CardProfile& p : CardProfiles::getCardProfiles()) {
        if (p.cardName == "KELVANOR_TOVU" || p.cardName == "KELVANOR_SARV_II" || p.cardName == "KELVANOR_TOVU_CL")
            models.push_back(p);
    }
    std::vector<unsigned char> atr;
    c->getATRcard(atr);
    for (const CardProfile& p : models) {
        if (p.atr == atr) return std::make_unique<MW_CardControllerKelvanorZARN>(c, shared, p);
    }
    MW_LoggerC::retPtr(__FUNCTION__, kSrc, __LINE__, true, MW_LOG_CARD_CONTROLLER);
    return nullptr;
}
