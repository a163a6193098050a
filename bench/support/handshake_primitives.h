/*
 * Performs both parties' cryptographic work for one handshake in a single call, with no messages
 * exchanged and the results discarded, so it gives a cost to compare against rather than usable
 * keys.
 */
#pragma once

#include "crypto/crypto.h"
#include "crypto/secret_bytes.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <memory>
#include <optional>

namespace wendl::bench {

// What the handshake must do: two ephemeral keys, six agreements, sixteen hash steps, eight
// HKDF derivations and the eight AEAD passes over the static keys and empty payloads.
inline void handshakePrimitivesOnce(const std::shared_ptr<const wendl::crypto::X25519KeyPair> &initiatorStatic,
                                    const std::shared_ptr<const wendl::crypto::X25519KeyPair> &responderStatic)
{
    const QByteArray staticPublic = initiatorStatic->publicKey();
    // Fixed inputs for the AEAD passes, which do not use the keys derived below.
    const QByteArray key(32, '\x01');
    const QByteArray nonce(12, '\0');
    QByteArray h(32, '\x02');
    const auto ie = wendl::crypto::X25519KeyPair::generate();
    const auto re = wendl::crypto::X25519KeyPair::generate();
    const QByteArray iePublic = ie.publicKey();
    const QByteArray rePublic = re.publicKey();
    // Neighbouring entries are the two ends of one agreement and hold equal secrets, computed
    // twice because each party does its own.
    const std::optional<wendl::crypto::SecretBytes> shared[6] = {
        ie.sharedSecret(rePublic), re.sharedSecret(iePublic),
        ie.sharedSecret(responderStatic->publicKey()), responderStatic->sharedSecret(iePublic),
        initiatorStatic->sharedSecret(rePublic), re.sharedSecret(staticPublic)};
    // Each digest feeds the next step, so the sixteen hashes form a chain.
    for (int i = 0; i < 16; ++i) {
        wendl::crypto::Sha256 hash;
        hash.update(h);
        hash.update(iePublic);
        h = hash.finish();
    }
    // Six secrets serve eight derivations: i = 6 and 7 reuse entries 0 and 1.
    for (int i = 0; i < 8; ++i) {
        benchmark::DoNotOptimize(wendl::crypto::hkdfSha256(shared[i % 6]->view(), h, {}, 64));
    }
    // Two rounds of two seals and two opens make the eight passes.
    for (int i = 0; i < 2; ++i) {
        const QByteArray sealedKey = wendl::crypto::chachaPolySeal(key, nonce, staticPublic, h);
        const QByteArray sealedTag = wendl::crypto::chachaPolySeal(key, nonce, {}, h);
        benchmark::DoNotOptimize(wendl::crypto::chachaPolyOpen(key, nonce, sealedKey, h));
        benchmark::DoNotOptimize(wendl::crypto::chachaPolyOpen(key, nonce, sealedTag, h));
    }
}

} // namespace wendl::bench
