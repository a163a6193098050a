#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace wendl::crypto {

// Bytes from the operating system's secure random source (via OpenSSL's DRBG).
// Throws StateError("Secure random source failed") if the source cannot deliver.
QByteArray randomBytes(qsizetype count);
void fillRandom(std::uint8_t *out, std::size_t count);

} // namespace wendl::crypto
