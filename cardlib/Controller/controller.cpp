#include "Controller/controller.h"

#include "Common/errors.h"

MW_Controller::~MW_Controller() = default;

long MW_Controller::select(const std::vector<uint8_t>&, unsigned long*, const std::vector<uint8_t>&, bool)
{
    return MW_LIB_ERROR_NO_CARD;
}

long MW_Controller::read(std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::vector<uint8_t>&,
                         unsigned long, unsigned long, unsigned long*, bool, bool, read_mode,
                         std::vector<uint8_t>)
{
    return MW_LIB_ERROR_NO_CARD;
}

long MW_Controller::update(std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::vector<uint8_t>&,
                           unsigned long, bool, bool)
{
    return MW_LIB_ERROR_NO_CARD;
}

unsigned long MW_Controller::getMaxApduSize(bool)
{
    return 255;
}
