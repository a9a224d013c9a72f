/*
 * Bounds a raw memory copy by both sizes; callers learn of a refused or shortened copy only from
 * the debug log.
 */
#include "common_c.h"

#include <QDebug>
#include <cstring>

void CommonC::memCopy(void* dst, size_t dstSize, const void* src, size_t srcSize)
{
    // Tested before the pointers, so an empty buffer with a null pointer returns without a log
    // message.
    if (dstSize == 0 || srcSize == 0) return;
    if (dst == nullptr || src == nullptr) {
        qDebug() << "memcpy error | _DestinationSize or _SourceSize is null";
        return;
    }
    if (dstSize < srcSize) {
        qDebug() << "memcpy error | _DestinationSize < _SourceSize | copied data length reduced to: _DestinationSize";
    }
    // With dstSize 4 and srcSize 10, the first 4 bytes are copied.
    std::memcpy(dst, src, dstSize < srcSize ? dstSize : srcSize);
}
