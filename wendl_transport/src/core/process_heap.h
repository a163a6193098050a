#pragma once

namespace wendl {

// Called once at process start-up, before packets flow: keeps freed heap memory in the process up
// to a threshold instead of returning the top of the heap after every large free. Session packets
// pass through several 32 KiB buffers each; glibc's defaults made each one pay for fresh pages and a
// shrink. Does nothing on other C libraries and under the program's own allocator, which keeps
// its pages; later calls change nothing.
void keepFreedHeap();

} // namespace wendl
