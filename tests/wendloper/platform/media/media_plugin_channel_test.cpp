// The media plug-in channel's reply check: what counts as a reply to a binding, and as the proof
// that the native side let go of a file.

#include "platform/media/media_plugin_channel.h"

#include "testing/fake_platform_channels.h"
#include "support/async_test_support.h"

#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

using namespace wendloper::platform;

namespace {

const QVariantMap kBinding{{QStringLiteral("version"), 3},
                           {QStringLiteral("requestToken"), QStringLiteral("token")},
                           {QStringLiteral("fileId"), QStringLiteral("file")},
                           {QStringLiteral("recordingKind"), QStringLiteral("audio")}};

QVariantMap with(QVariantMap map, const QString &key, const QVariant &value)
{
    if (value.isValid()) {
        map.insert(key, value);
    } else {
        map.remove(key);
    }
    return map;
}

TEST(MediaPluginChannelTest, AReplyMatchesOnlyAMapRepeatingEveryBindingEntryWithItsType)
{
    const QVariantMap released = with(kBinding, QStringLiteral("released"), true);
    struct Case {
        const char *what;
        QVariant reply;
        bool matches;
        bool proves;
    };
    const Case cases[] = {
        {"the binding and released", released, true, true},
        {"a 64-bit version", with(released, QStringLiteral("version"), qint64(3)), true, true},
        {"an unsigned version", with(released, QStringLiteral("version"), 3u), true, true},
        {"a double version", with(released, QStringLiteral("version"), 3.0), false, false},
        {"a boolean version", with(released, QStringLiteral("version"), true), false, false},
        {"a text version", with(released, QStringLiteral("version"), QStringLiteral("3")), false, false},
        {"another version", with(released, QStringLiteral("version"), 4), false, false},
        {"no file id", with(released, QStringLiteral("fileId"), QVariant()), false, false},
        {"another token", with(released, QStringLiteral("requestToken"), QStringLiteral("other")), false, false},
        {"released false", with(kBinding, QStringLiteral("released"), false), true, false},
        {"released 1", with(kBinding, QStringLiteral("released"), 1), true, false},
        {"no released", kBinding, true, false},
        {"a list", QVariantList{released}, false, false},
        {"nothing", QVariant(), false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MediaPluginChannel::matchesBinding(c.reply, kBinding), c.matches) << c.what;
        EXPECT_EQ(MediaPluginChannel::provesRelease(c.reply, kBinding), c.proves) << c.what;
    }
    // Every binding value keeps its type: a recorder id given as an integer is not matched by a double.
    const QVariantMap recording{{QStringLiteral("version"), 5}, {QStringLiteral("recorderId"), 7}};
    EXPECT_TRUE(
        MediaPluginChannel::matchesBinding(with(recording, QStringLiteral("recorderId"), qint64(7)), recording));
    EXPECT_FALSE(MediaPluginChannel::matchesBinding(with(recording, QStringLiteral("recorderId"), 7.0), recording));
    EXPECT_FALSE(MediaPluginChannel::sameValue(QVariant(-1), QVariant(quint64(UINT64_MAX))));
}

TEST(MediaPluginChannelTest, APlatformErrorProvesReleaseThroughItsDetails)
{
    EXPECT_TRUE(MediaPluginChannel::provesRelease(
        PlatformChannelError(QStringLiteral("FAILED"), {}, with(kBinding, QStringLiteral("released"), true)),
        kBinding));
    EXPECT_FALSE(MediaPluginChannel::provesRelease(PlatformChannelError(QStringLiteral("FAILED"), {}), kBinding));
}

TEST(MediaPluginChannelTest, CallsCarryThePrefixOnTheMediaChannel)
{
    wendloper::FakePlatformChannels channels;
    channels.answerWith(QStringLiteral("wendloper_native/media"), QStringLiteral("wendlWindowsInspectCapabilities"), 3);
    const MediaPluginChannel channel(channels);
    EXPECT_EQ(wendl::test::run(channel.call(QStringLiteral("InspectCapabilities"))), QVariant(3));
    ASSERT_EQ(channels.calls.size(), 1);
    EXPECT_EQ(channels.calls.front().channel, QStringLiteral("wendloper_native/media"));
}

} // namespace
