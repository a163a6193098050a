#pragma once

// Internal to the crypto wrapper (and its tests): what ed25519Verify keeps between checks.

#include <QByteArrayView>

#include <cstddef>
#include <memory>

namespace wendl::crypto {

// The verification key objects of recently seen Ed25519 public keys, each with a verify context
// made for it, so that a check against a key seen before does not build them again: in a crowd
// every relayed frame is checked against one of a few hundred senders' keys, and building a key
// object took several allocations of over 2 KiB each. Only key objects are kept, never an answer:
// every check verifies the signature in full. A key that does not decode is never kept.
//
// Bounded by `capacity` entries, evicted in clock order (an entry used since the hand last
// passed it gets another round). Safe to use from several threads at once.
class Ed25519VerifyKeys {
public:
    // Enough for a crowd of about a thousand senders with room to spare: about 1 KiB an entry.
    static constexpr std::size_t kSharedCapacity = 2048;

    explicit Ed25519VerifyKeys(std::size_t capacity);
    ~Ed25519VerifyKeys();
    Ed25519VerifyKeys(const Ed25519VerifyKeys &) = delete;
    Ed25519VerifyKeys &operator=(const Ed25519VerifyKeys &) = delete;

    // ed25519Verify's answer: false for wrong lengths, a key that does not decode or a signature
    // that does not verify.
    bool verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

    // Keys held now; never more than the capacity.
    std::size_t size() const;

    // The process's own, which ed25519Verify uses.
    static Ed25519VerifyKeys &shared();

private:
    struct Private;
    std::unique_ptr<Private> d_;
};

} // namespace wendl::crypto
