#pragma once

#include <QCoro/QCoroTask>

namespace wendloper {

// Chooses the process-wide provider of cryptographic primitives before anything uses them. Only
// Apple platforms swap in a native ChaCha20-Poly1305; every platform this builds for keeps
// OpenSSL's defaults, so nothing changes here.
QCoro::Task<> configureAppCryptography();

} // namespace wendloper
