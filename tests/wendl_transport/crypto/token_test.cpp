/*
 * Draws 200 tokens, checks the form of each and uses a set to show that none repeats.
 */
#include "crypto/token.h"

#include "core/bytes.h"

#include <gtest/gtest.h>

#include <set>

using namespace wendl;

TEST(Token, TwentyFourUrlSafeCharactersAndFresh)
{
    std::set<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString token = newToken();
        ASSERT_TRUE(isToken(token)) << token.toStdString();
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u);
}
