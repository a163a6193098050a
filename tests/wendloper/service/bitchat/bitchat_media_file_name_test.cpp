/*
 * Checks the file names made for outgoing media by running both generators through one table. Each
 * name must be the kind's prefix, a random version 4 UUID and the kind's extension, and 200 names
 * in a row must all differ.
 */
#include "service/bitchat/bitchat_media_file_name.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

TEST(BitchatMediaFileName, IsAFreshVersion4IdentifierWithTheKindsPrefixAndExtension)
{
    const struct {
        QString (*create)();
        const char *pattern;
    } kinds[] = {
        {createBitchatImageFileName, "img"},
        {createBitchatVoiceFileName, "voice"},
    };
    for (const auto &kind : kinds) {
        const QString extension = kind.create == createBitchatImageFileName ? QStringLiteral("jpg")
                                                                            : QStringLiteral("m4a");
        // The 4 fixes the UUID version and [89ab] its variant; the anchors keep out a path or
        // other extra text around the name.
        const QRegularExpression form(QStringLiteral("^%1_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                     "[0-9a-f]{12}\\.%2$")
                                          .arg(QLatin1String(kind.pattern), extension));
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString name = kind.create();
            EXPECT_TRUE(form.match(name).hasMatch()) << name.toStdString();
            seen.insert(name);
        }
        EXPECT_EQ(seen.size(), 200) << kind.pattern;
    }
}

} // namespace
} // namespace wendloper
