/*
 * Checks that up to 24 inventory IDs pack into one base64 text and unpack to the same list.
 * Well-formed IDs come from id() and ids(), so each refusal has a single cause: the count, one
 * malformed ID or the packed form. Refusals are matched by message, which tells a bad value from a
 * bad length.
 */
#include "codec/inventory_ids.h"

#include "support/expect_error.h"

#include <gtest/gtest.h>

namespace wendl {
namespace {

using test::expectError;

QString id(int n)
{
    // 24 URL-safe characters, including "-" and "_".
    return QStringLiteral("ab-_%1").arg(n, 20, 10, QLatin1Char('0'));
}

QStringList ids(int count)
{
    QStringList result;
    for (int i = 0; i < count; ++i) {
        result.append(id(i));
    }
    return result;
}

TEST(InventoryIds, PacksTwentyFourCharactersPerIdAndUnpacksInOrder)
{
    EXPECT_EQ(InventoryIds::pack({}), QString());
    EXPECT_EQ(InventoryIds::unpack(QString()), QStringList());

    const QStringList full = ids(24);
    const QString packed = InventoryIds::pack(full);
    // 24 IDs of 24 characters give 576; each ID stands for 18 whole bytes, so no padding arises.
    EXPECT_EQ(packed.size(), 576);
    EXPECT_FALSE(packed.contains(QLatin1Char('=')));
    EXPECT_EQ(InventoryIds::unpack(packed), full);
    EXPECT_EQ(InventoryIds::unpack(Json(packed.toStdString())), full);

    // "-" and "_" become "+" and "/" in the packed text.
    const QString one = InventoryIds::pack({QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA-_")});
    EXPECT_EQ(one, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA+/"));
}

TEST(InventoryIds, PackRefusesTooManyOrMalformedIds)
{
    expectError([] { InventoryIds::pack(ids(25)); }, QStringLiteral("Inventory limit exceeded"));
    for (const QString &bad : {id(0).left(23), id(0) + QLatin1Char('a'),
                               QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA+/"), QString()}) {
        SCOPED_TRACE(bad.toStdString());
        // The good ID comes first, so the check has to reach past the first entry.
        expectError([&] { InventoryIds::pack({id(1), bad}); },
                    QStringLiteral("Invalid inventory ID"));
    }
}

TEST(InventoryIds, UnpackAcceptsOnlyTheExactStandardForm)
{
    const QString packed = InventoryIds::pack(ids(2));
    QString urlSafe = InventoryIds::pack({QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA-_"), id(1)});
    urlSafe.replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_'));
    struct Case {
        const char *name;
        Json value;
        const char *message;
    };
    // 577 characters is one more than 24 IDs fill, and 20 bytes is no multiple of 18.
    const Case cases[] = {
        {"577 characters", std::string(577, 'A'), "Invalid packed inventory"},
        {"a number", 5, "Invalid packed inventory"},
        {"a list", Json::array({packed.toStdString()}), "Invalid packed inventory"},
        {"not base64", "!!!!", "Invalid packed inventory"},
        {"URL-safe alphabet", urlSafe.toStdString(), "Invalid packed inventory length"},
        {"20 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "Invalid packed inventory length"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expectError([&] { InventoryIds::unpack(c.value); }, QString::fromLatin1(c.message));
    }
}

} // namespace
} // namespace wendl
