#pragma once

// The bytes of the main thread's heap in use, read after the allocator gave back what it could:
// the program's allocator where the build links it, glibc's main arena otherwise.

#include <cstddef>

#ifdef WENDL_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace wendl::bench {

inline std::size_t heapInUse()
{
#ifdef WENDL_MIMALLOC
    mi_collect(true);
    std::size_t used = 0;
    mi_heap_visit_blocks(
        mi_heap_get_default(), false,
        [](const mi_heap_t *, const mi_heap_area_t *area, void *, std::size_t, void *total) {
            *static_cast<std::size_t *>(total) += area->used * area->block_size;
            return true;
        },
        &used);
    return used;
#else
    malloc_trim(0);
    return mallinfo2().uordblks;
#endif
}

} // namespace wendl::bench
