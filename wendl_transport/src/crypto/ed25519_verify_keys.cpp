#include "crypto/ed25519_verify_keys.h"

#include "crypto/crypto.h"
#include "crypto/openssl_handles.h"

#include <QHashFunctions>

#include <openssl/err.h>

#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace wendl::crypto {

using namespace detail;

namespace {

using RawKey = std::array<char, kEd25519PublicKeyLength>;

// Peers choose their keys, so the index hashes them with the process's random seed.
struct RawKeyHash {
    std::size_t operator()(const RawKey &key) const noexcept
    {
        return qHash(QByteArrayView(key.data(), qsizetype(key.size())), QHashSeed::globalSeed());
    }
};

PkeyPtr newReference(EVP_PKEY *key)
{
    check(EVP_PKEY_up_ref(key));
    return PkeyPtr(key);
}

struct Slot {
    RawKey raw{};
    PkeyPtr key;
    // None while a check uses it.
    MdCtxPtr context;
    // Used since the clock hand last passed.
    bool recent = false;
};

} // namespace

struct Ed25519VerifyKeys::Private {
    explicit Private(std::size_t capacity) : capacity(capacity)
    {
        slots.reserve(capacity);
        index.reserve(capacity);
    }

    // A new reference to the key object held for `raw` and its context, if one is free.
    PkeyPtr take(const RawKey &raw, MdCtxPtr &context)
    {
        const std::lock_guard lock(mutex);
        const auto it = index.find(raw);
        if (it == index.end()) {
            return nullptr;
        }
        Slot &slot = slots[it->second];
        slot.recent = true;
        context = std::move(slot.context);
        return newReference(slot.key.get());
    }

    // Holds `key` for `raw` unless another check holds one already. What it evicts is handed to
    // `evicted`, to be freed outside the lock.
    void keep(const RawKey &raw, EVP_PKEY *key, Slot &evicted)
    {
        PkeyPtr reference = newReference(key);
        const std::lock_guard lock(mutex);
        if (index.contains(raw)) {
            evicted.key = std::move(reference);
            return;
        }
        if (slots.size() < capacity) {
            index.emplace(raw, slots.size());
            slots.push_back(Slot{raw, std::move(reference), nullptr, false});
            return;
        }
        while (slots[hand].recent) {
            slots[hand].recent = false;
            hand = (hand + 1) % capacity;
        }
        Slot &victim = slots[hand];
        index.erase(victim.raw);
        evicted = std::move(victim);
        victim = Slot{raw, std::move(reference), nullptr, false};
        index.emplace(raw, hand);
        hand = (hand + 1) % capacity;
    }

    // Gives a context back to the slot of the key object it was made for, if that slot is still
    // there and has none; otherwise the caller frees it.
    void giveBack(const RawKey &raw, const EVP_PKEY *key, MdCtxPtr &context)
    {
        const std::lock_guard lock(mutex);
        const auto it = index.find(raw);
        if (it == index.end()) {
            return;
        }
        Slot &slot = slots[it->second];
        if (slot.key.get() == key && !slot.context) {
            slot.context = std::move(context);
        }
    }

    const std::size_t capacity;
    mutable std::mutex mutex;
    std::vector<Slot> slots;
    std::unordered_map<RawKey, std::size_t, RawKeyHash> index;
    std::size_t hand = 0;
};

Ed25519VerifyKeys::Ed25519VerifyKeys(std::size_t capacity)
    : d_(std::make_unique<Private>(capacity))
{
    Q_ASSERT_X(capacity > 0, "Ed25519VerifyKeys", "a cache holds at least one key");
}

Ed25519VerifyKeys::~Ed25519VerifyKeys() = default;

bool Ed25519VerifyKeys::verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
    if (publicKey.size() != kEd25519PublicKeyLength || signature.size() != kEd25519SignatureLength) {
        return false;
    }
    RawKey raw;
    std::memcpy(raw.data(), publicKey.data(), raw.size());

    MdCtxPtr context;
    PkeyPtr key = d_->take(raw, context);
    if (!key) {
        key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey),
                                              static_cast<std::size_t>(publicKey.size())));
        if (!key) {
            ERR_clear_error();
            return false;
        }
        Slot evicted;
        d_->keep(raw, key.get(), evicted);
    }
    if (!context) {
        context.reset(checkPtr(EVP_MD_CTX_new()));
    }
    // A kept context is only ever initialised again with the key object it was made for: that
    // reuses its state, and OpenSSL 3.0 keeps a context's first key on a second initialisation.
    check(EVP_DigestVerifyInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr));
    const int result = EVP_DigestVerify(context.get(), bytesOf(signature), static_cast<std::size_t>(signature.size()),
                                        bytesOf(message), static_cast<std::size_t>(message.size()));
    if (result != 1) {
        // Non-canonical S, a point that does not decode, or simply a wrong signature.
        ERR_clear_error();
    }
    d_->giveBack(raw, key.get(), context);
    return result == 1;
}

std::size_t Ed25519VerifyKeys::size() const
{
    const std::lock_guard lock(d_->mutex);
    return d_->slots.size();
}

Ed25519VerifyKeys &Ed25519VerifyKeys::shared()
{
    // Never destroyed: a check made in the program's teardown (from a static's destructor) still
    // finds it, and its key objects are never freed after OpenSSL's own cleanup at exit.
    static Ed25519VerifyKeys *const keys = new Ed25519VerifyKeys(kSharedCapacity);
    return *keys;
}

} // namespace wendl::crypto
