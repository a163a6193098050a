/*
 * Tunes glibc's malloc through a static initialiser, which runs on the first call only.
 */
#include "core/process_heap.h"

#if defined(__GLIBC__) && !defined(WENDL_MIMALLOC)
#include <malloc.h>
#endif

namespace wendl {

void keepFreedHeap()
{
#if defined(__GLIBC__) && !defined(WENDL_MIMALLOC)
    static const bool kept = [] {
        // Setting this also stops glibc from adjusting its mmap threshold.
        mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
        mallopt(M_TOP_PAD, 4 * 1024 * 1024);
        return true;
    }();
    (void)kept;
#endif
}

} // namespace wendl
