#include "Reader/reader.h"

#include "cardprofiles.h"
#include "factory.h"

int MW_Reader::setParam(void*)
{
    return 0;
}
int MW_Reader::reconnect()
{
    return 0;
}
int MW_Reader::cardEvents(unsigned long&)
{
    return MW_READER_ERROR_NOT_SUPPORTED;
}

bool MW_ReaderIsSupportedATR(const std::vector<unsigned char>& atr)
{
    for (const CardProfile& p : MW_Factory::getCardsATRs()) {
        if (p.matchesATR(atr)) return true;
    }
    return false;
}
