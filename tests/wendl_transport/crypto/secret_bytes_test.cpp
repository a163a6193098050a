/*
 * Checks the owning buffer for key material: copying, wiping, moving, random filling and
 * comparison. The tests look at the data pointer as well as the contents, which shows whether a
 * buffer was copied, handed over or released. The last test covers the comparison function for
 * plain byte arrays.
 */
#include "crypto/crypto.h"
#include "crypto_test_helpers.h"

using namespace wendl;
using namespace wendl::crypto;

TEST(SecretBytes, HoldsCopiesAndWipes)
{
    SecretBytes secret(QByteArrayView("key material"));
    EXPECT_EQ(secret.toByteArray(), QByteArray("key material"));
    SecretBytes copy = secret.clone();
    // The clone must own a separate buffer, or wiping the original below would clear it too.
    EXPECT_NE(copy.data(), secret.data());
    EXPECT_TRUE(copy == secret);

    secret.wipe();
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), nullptr);
    EXPECT_EQ(secret.view().size(), 0);
    EXPECT_EQ(copy.toByteArray(), QByteArray("key material"));

    // Constructing from a size gives that many zero bytes.
    EXPECT_EQ(SecretBytes(std::size_t(5)).toByteArray(), QByteArray(5, '\0'));
    EXPECT_TRUE(SecretBytes().empty());
    EXPECT_TRUE(SecretBytes(QByteArrayView()).empty());
}

TEST(SecretBytes, MoveTransfersTheBufferAndEmptiesTheSource)
{
    SecretBytes source(QByteArrayView("abcdef"));
    // Kept to show that both moves hand over this very buffer instead of copying it.
    const std::uint8_t *buffer = source.data();
    SecretBytes moved(std::move(source));
    EXPECT_EQ(moved.data(), buffer);
    EXPECT_EQ(moved.toByteArray(), QByteArray("abcdef"));
    EXPECT_TRUE(source.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.data(), nullptr);

    SecretBytes target(QByteArrayView("old"));
    target = std::move(moved);
    EXPECT_EQ(target.data(), buffer);
    EXPECT_TRUE(moved.empty()); // NOLINT(bugprone-use-after-move)

    SecretBytes &self = target;
    // A move assignment that released its target first would lose the contents here.
    target = std::move(self);
    EXPECT_EQ(target.toByteArray(), QByteArray("abcdef"));
}

TEST(SecretBytes, RandomAndComparison)
{
    const SecretBytes a = SecretBytes::random(32);
    const SecretBytes b = SecretBytes::random(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_FALSE(a == b);
    // An equal prefix is not enough; 31 and 32 bytes differ by length.
    EXPECT_FALSE(a == SecretBytes(a.view().first(31)));
    EXPECT_TRUE(SecretBytes() == SecretBytes());
}

TEST(ConstantTimeEquals, ComparesContentsAndLengths)
{
    struct Case {
        QByteArray a, b;
        bool equal;
    };
    // The explicit length in QByteArray("\0", 1) is needed, because without it the array would end
    // at the terminator and be empty.
    const Case cases[] = {
        {QByteArray(), QByteArray(), true},
        {QByteArray("a"), QByteArray("a"), true},
        {QByteArray(64, '\x5a'), QByteArray(64, '\x5a'), true},
        {QByteArray("abc"), QByteArray("abd"), false},
        {QByteArray("xbc"), QByteArray("abc"), false},
        {QByteArray("abc"), QByteArray("abcd"), false},
        {QByteArray(), QByteArray("\0", 1), false},
        {QByteArray("\x80", 1), QByteArray("\x00", 1), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a.toHex().toStdString() + " vs " + c.b.toHex().toStdString());
        EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal);
        EXPECT_EQ(constantTimeEquals(c.b, c.a), c.equal);
    }
}
