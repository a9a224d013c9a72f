#define MWD_SOURCE "Data/data"

#include "Data/data.h"

#include "Common/errors.h"
#include "Data/datadeps.h"

using mwdata::LOG_DATA;

MW_Data::~MW_Data() = default;

long MW_Data::getContainers(std::vector<std::shared_ptr<MW_Container>>&)
{
    MWD_ERR(LOG_DATA, "returning with: %ld", MW_LIB_ERROR_NOT_SUPPORTED);
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

long MW_Data::readObjects(std::vector<MW_Object*>&, std::vector<MW_Object*>&)
{
    MWD_ERR(LOG_DATA, "returning with: %ld", MW_LIB_ERROR_NOT_SUPPORTED);
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

long MW_Data::readObject(MW_Object*, std::vector<MW_Object*>&)
{
    MWD_ERR(LOG_DATA, "returning with: %ld", MW_LIB_ERROR_NOT_SUPPORTED);
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

long MW_Data::deleteObject(MW_Object*, bool)
{
    MWD_ERR(LOG_DATA, "returning with: %ld", MW_LIB_ERROR_NOT_SUPPORTED);
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

long MW_Data::createObject(MW_Object*, MW_Container*, MW_Object**, bool, bool)
{
    MWD_ERR(LOG_DATA, "returning with: %ld", MW_LIB_ERROR_NOT_SUPPORTED);
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

long MW_Data::initContainer(std::shared_ptr<MW_Container>&, std::string)
{
    MWD_ERR(LOG_DATA, "returning with: %ld", MW_LIB_ERROR_NOT_SUPPORTED);
    return MW_LIB_ERROR_NOT_SUPPORTED;
}
