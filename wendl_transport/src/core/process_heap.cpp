#include "core/process_heap.h"

#if defined(WENDL_MIMALLOC)
#include <mimalloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace wendl {

void keepFreedHeap()
{
#if defined(WENDL_MIMALLOC)
    // mimalloc gives a freed page back only when the thread that freed it allocates or collects
    // again after a delay; a thread that then waits (the render thread after a page closed, a
    // worker after its job) kept such pages resident. Without the delay they go back when freed.
    mi_option_set(mi_option_decommit_delay, 0);
#elif defined(__GLIBC__)
    static const bool kept = [] {
        mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
        mallopt(M_TOP_PAD, 4 * 1024 * 1024);
        return true;
    }();
    (void)kept;
#endif
}

} // namespace wendl
