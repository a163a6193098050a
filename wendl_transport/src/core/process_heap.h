#pragma once

namespace wendl {

// Called once at process start-up, before packets flow: keeps freed heap memory in the process up
// to a threshold instead of returning the top of the heap after every large free. Session packets
// pass through several 32 KiB buffers each; glibc's defaults made each one pay for fresh pages and a
// shrink. Under the program's own allocator, which keeps its pages, it makes a freed page go back
// when it is freed, not later on the freeing thread's next allocation. Does nothing on other C
// libraries; later calls change nothing.
void keepFreedHeap();

} // namespace wendl
