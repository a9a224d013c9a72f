#include "CardController/cardcontrollerkelvanorsarv.h"

#include "Controller/controller.h"
#include "logger.h"

static const char* const kSrc = "CardController/cardcontrollerkelvanorsarv";

MW_CardControllerKelvanorSarv::MW_CardControllerKelvanorSarv(MW_Controller* c, CardProfile p, bool shared)
    : MW_CardController(c, std::move(p), shared)
{
}

MW_CardControllerKelvanorSarv::~MW_CardControllerKelvanorSarv() = default;

std::unique_ptr<MW_CardController> MW_CardControllerKelvanorSarv::checkController(MW_Controller* c, bool shared)
{
    if (!c) return nullptr;
    std::vector<unsigned char> atr;
    c->getATRcard(atr);
    for (const CardProfile& p : CardProfiles::getCardProfiles()) {
        if (p.cardName != "KELVANOR_SARV") continue;
        if (atrMatches(p, atr)) return std::make_unique<MW_CardControllerKelvanorSarv>(c, p, shared);
    }
    MW_LoggerC::retPtr(__FUNCTION__, kSrc, __LINE__, true, MW_LOG_CARD_CONTROLLER);
    return nullptr;
}
