#pragma once

// Handing a local file to the shell's default program on Windows. Plain C++ so that it compiles
// without Qt; it may block, so it runs on a worker.

#include <string>

namespace wendloper::native {

// ShellExecuteW with the "open" verb on the absolute path. True when the shell took it. Never throws.
bool openLocalFile(const std::u16string &path);

} // namespace wendloper::native
