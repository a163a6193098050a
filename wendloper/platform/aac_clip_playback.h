#pragma once

// Whether the system's audio player decodes AAC voice clips. Qt-free, so that the Windows
// implementation compiles with standard C++ only.

namespace wendloper::platform {

bool systemPlaysAacClips() noexcept;

} // namespace wendloper::platform
