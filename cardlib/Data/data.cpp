/*
 * Supplies the fallback for every overridable operation of the card data layer: each body traces
 * the call and returns MW_LIB_ERROR_NOT_SUPPORTED, leaving its unnamed arguments alone. A derived
 * layer overrides what its card layout can serve, so callers must be ready for this code from
 * whatever it leaves out.
 */
#include "Data/data.h"

#include "Common/errors.h"
#include "Common/trace.h"

MW_TRACE_SOURCE("Data/data", MW_ErrorDomain::Library);

MW_Data::~MW_Data() = default;

long MW_Data::getContainers(std::vector<std::shared_ptr<MW_Container>>&)
{
    MW_CALL(MW_LOG_DATA);
    MW_RETURN(MW_LOG_DATA, MW_LIB_ERROR_NOT_SUPPORTED);
}

long MW_Data::readObjects(std::vector<MW_Object*>&, std::vector<MW_Object*>&)
{
    MW_CALL(MW_LOG_DATA);
    MW_RETURN(MW_LOG_DATA, MW_LIB_ERROR_NOT_SUPPORTED);
}

long MW_Data::readObject(MW_Object*, std::vector<MW_Object*>&)
{
    MW_CALL(MW_LOG_DATA);
    MW_RETURN(MW_LOG_DATA, MW_LIB_ERROR_NOT_SUPPORTED);
}

long MW_Data::deleteObject(MW_Object*, bool)
{
    MW_CALL(MW_LOG_DATA);
    MW_RETURN(MW_LOG_DATA, MW_LIB_ERROR_NOT_SUPPORTED);
}

long MW_Data::createObject(MW_Object*, MW_Container*, MW_Object**, bool, bool)
{
    MW_CALL(MW_LOG_DATA);
    MW_RETURN(MW_LOG_DATA, MW_LIB_ERROR_NOT_SUPPORTED);
}

long MW_Data::initContainer(std::shared_ptr<MW_Container>&, std::string)
{
    MW_CALL(MW_LOG_DATA);
    MW_RETURN(MW_LOG_DATA, MW_LIB_ERROR_NOT_SUPPORTED);
}
