#include "crypto/crypto.h"
#include "crypto_test_helpers.h"

using namespace wendl;
using namespace wendl::crypto;
using wendl::test::hex;

namespace {

// FIPS 180-2 Appendix B.1 and B.2 (also in FIPS 180-4's example set).
const QByteArray kAbc("abc");
const QByteArray kAbcDigest = hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const QByteArray k448Bit("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
const QByteArray k448BitDigest = hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

} // namespace

TEST(Sha256, OneShotFipsVectors)
{
    EXPECT_EQ(sha256(kAbc), kAbcDigest);
    EXPECT_EQ(sha256(k448Bit), k448BitDigest);
    // SHA-256 of the empty string (NIST example values).
    EXPECT_EQ(sha256(QByteArray()), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(Sha256, IncrementalMatchesOneShotAtEverySplit)
{
    for (qsizetype split = 0; split <= k448Bit.size(); ++split) {
        SCOPED_TRACE(split);
        Sha256 hash;
        hash.update(QByteArrayView(k448Bit).first(split));
        hash.update(QByteArrayView(k448Bit).sliced(split));
        EXPECT_EQ(hash.finish(), k448BitDigest);
    }
}

TEST(Sha256, MillionAsIncrementally)
{
    // FIPS 180-2 Appendix B.3: one million 'a', fed in uneven pieces.
    Sha256 hash;
    const QByteArray piece(997, 'a');
    qsizetype fed = 0;
    while (fed + piece.size() <= 1'000'000) {
        hash.update(piece);
        fed += piece.size();
    }
    hash.update(QByteArray(1'000'000 - fed, 'a'));
    EXPECT_EQ(hash.finish(), hex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

TEST(Sha256, FinishedOrMovedFromHashRefusesMoreWork)
{
    Sha256 hash;
    hash.update(kAbc);
    Sha256 moved = std::move(hash);
    EXPECT_EQ(moved.finish(), kAbcDigest);
    EXPECT_THROW(moved.update(kAbc), StateError);
    EXPECT_THROW(moved.finish(), StateError);
    EXPECT_THROW(hash.update(kAbc), StateError); // NOLINT(bugprone-use-after-move): the refusal is the point
}

TEST(Sha256, CopiesOfARunningStateFinishIndependently)
{
    // One prefix state, two continuations: each gives its one-shot digest, and copying a
    // finished hash over a fresh one carries the refusal along.
    Sha256 prefix;
    prefix.update(QByteArrayView(k448Bit).first(20));
    Sha256 whole(prefix);
    whole.update(QByteArrayView(k448Bit).sliced(20));
    Sha256 other;
    other = prefix;
    other.update("x");
    EXPECT_EQ(whole.finish(), k448BitDigest);
    EXPECT_EQ(other.finish(), sha256(QByteArrayView(k448Bit).first(20).toByteArray() + 'x'));
    prefix.update(QByteArrayView(k448Bit).sliced(20));
    EXPECT_EQ(prefix.finish(), k448BitDigest);
    Sha256 again;
    again = whole;
    EXPECT_THROW(again.update(kAbc), StateError);
}
