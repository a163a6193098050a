#pragma once

#include <avahi-common/watch.h>

namespace wendloper {

// Points Avahi's poll interface at the Qt event loop of the calling thread; `userdata` is left
// to the caller.
void useQtEventLoop(AvahiPoll &poll);

} // namespace wendloper
