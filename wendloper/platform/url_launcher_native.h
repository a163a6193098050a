#pragma once

// Asking the system which program opens a URL scheme, and handing a URL to it. Plain C++ so that
// the Windows side compiles without Qt. Both calls may block (they start system programs or ask
// the shell), so they run on a worker.

#include <string>

namespace wendloper::native {

// Whether a program is registered for `scheme` ("mailto"): `xdg-mime query default
// x-scheme-handler/<scheme>` on Linux, AssocQueryStringW with ASSOCF_IS_PROTOCOL on Windows.
// Never throws; any failure gives false.
bool schemeHasHandler(const std::u16string &scheme);

// Hands the fully encoded `url` to the registered program: `xdg-open` on Linux, ShellExecuteExW
// on Windows. True when the system took it. Never throws.
bool openUrl(const std::u16string &url);

} // namespace wendloper::native
