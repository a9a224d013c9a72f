#pragma once
// C-level helpers of the desktop applications.
#include <cstddef>

namespace CommonC {

// Copies min(dstSize, srcSize) bytes. Nothing is copied when a size is 0 or a
// pointer is null; a destination smaller than the source is logged and the copy
// shortened to it. The two areas must not overlap.
void memCopy(void* dst, size_t dstSize, const void* src, size_t srcSize);

}  // namespace CommonC
