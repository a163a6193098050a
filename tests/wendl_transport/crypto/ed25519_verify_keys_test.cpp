#include "crypto/crypto.h"
#include "crypto/ed25519_verify_keys.h"
#include "crypto_test_helpers.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace wendl;
using namespace wendl::crypto;

namespace {

struct Signer {
    QByteArray publicKey;
    QByteArray message;
    QByteArray signature;
};

std::vector<Signer> signers(int count)
{
    std::vector<Signer> out;
    for (int i = 0; i < count; ++i) {
        const Ed25519KeyPair pair = Ed25519KeyPair::fromSeed(QByteArray(kEd25519SeedLength, char('a' + i)));
        const QByteArray message = "frame " + QByteArray::number(i);
        out.push_back({pair.publicKey(), message, pair.sign(message)});
    }
    return out;
}

QByteArray flipped(QByteArray bytes, qsizetype at)
{
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

// Every answer a check can give for key `k` against signer `s`'s frame.
void expectAnswers(Ed25519VerifyKeys &keys, const std::vector<Signer> &all, std::size_t k, std::size_t s)
{
    const Signer &key = all[k];
    const Signer &frame = all[s];
    EXPECT_EQ(keys.verify(key.publicKey, frame.message, frame.signature), k == s);
    EXPECT_FALSE(keys.verify(key.publicKey, frame.message, flipped(frame.signature, 40)));
    EXPECT_FALSE(keys.verify(key.publicKey, flipped(frame.message, 0), frame.signature));
}

} // namespace

TEST(Ed25519VerifyKeys, HeldKeyGivesTheSameAnswersAsAFreshOne)
{
    const std::vector<Signer> all = signers(2);
    Ed25519VerifyKeys keys(4);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A failed check before a good one leaves the held context fit for the next.
        expectAnswers(keys, all, 0, 1);
        expectAnswers(keys, all, 0, 0);
        expectAnswers(keys, all, 1, 0);
        expectAnswers(keys, all, 1, 1);
    }
    EXPECT_EQ(keys.size(), 2u);
    // Wrong lengths are refused before any lookup and hold nothing.
    EXPECT_FALSE(keys.verify(all[0].publicKey.first(31), all[0].message, all[0].signature));
    EXPECT_FALSE(keys.verify(all[0].publicKey, all[0].message, all[0].signature.first(63)));
    EXPECT_EQ(keys.size(), 2u);
}

TEST(Ed25519VerifyKeys, MalformedKeyNeverVerifiesAndLeavesOthersRight)
{
    // Its y is not below the field prime (RFC 8032 §5.1.3, step 1): refused at import or at the
    // check, and either way it must not answer true on a second look.
    const QByteArray badKey(kEd25519PublicKeyLength, '\xff');
    const Signer good = signers(1).front();
    Ed25519VerifyKeys keys(4);
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(keys.verify(badKey, good.message, good.signature));
    }
    EXPECT_TRUE(keys.verify(good.publicKey, good.message, good.signature));
}

TEST(Ed25519VerifyKeys, EvictionKeepsAnswersRightAndTheBound)
{
    // Five keys through two entries: every check builds, evicts or reuses one, and a context
    // made for one key must never answer for another.
    const std::vector<Signer> all = signers(5);
    Ed25519VerifyKeys keys(2);
    const std::size_t order[] = {0, 1, 2, 0, 0, 3, 4, 1, 1, 2, 4, 0, 3, 3, 2};
    for (std::size_t i = 0; i < std::size(order); ++i) {
        const std::size_t k = order[i];
        const std::size_t s = order[(i + 1) % std::size(order)];
        SCOPED_TRACE(testing::Message() << "step " << i << ": key " << k << ", frame " << s);
        expectAnswers(keys, all, k, s);
        expectAnswers(keys, all, k, k);
        EXPECT_LE(keys.size(), 2u);
    }
}

TEST(Ed25519VerifyKeys, ChecksOnSeveralThreadsAtOnceStayRight)
{
    const std::vector<Signer> all = signers(3);
    Ed25519VerifyKeys keys(2);
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                const std::size_t k = std::size_t(i + t) % all.size();
                const std::size_t s = std::size_t(i * 7 + t) % all.size();
                if (keys.verify(all[k].publicKey, all[s].message, all[s].signature) != (k == s)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(keys.size(), 2u);
}
