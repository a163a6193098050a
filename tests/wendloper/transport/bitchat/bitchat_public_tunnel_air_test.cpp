// Two whole stacks that meet only through a Bitchat relay: public posts and area flags carried as
// type-160 envelopes into the other's area, and the user's own SOS as readable Bitchat public
// messages that the relay's script reads.

#include "bitchat_air_lab.h"

#include "testing/transport_service_test_access.h"

#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "service/shell/app_ui.h"

#include "bitchat/bitchat_persona.h"
#include "features/social/social_profile_control.h"
#include "mesh/mesh_router.h"
#include "support/printers.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace wendloper::test {
namespace {

using namespace std::chrono_literals;
using wendl::AreaPost;
using wendl::Json;

// The relay script's reading of signed broadcast frames: each frame's fields, and whether the key
// verifies it.
std::vector<Json> readBroadcasts(const QByteArray &publicKey, const std::vector<QByteArray> &frames)
{
    Json request = Json::object();
    request["publicKey"] = publicKey.toHex().toStdString();
    Json list = Json::array();
    for (const QByteArray &frame : frames) {
        list.push_back(frame.toHex().toStdString());
    }
    request["frames"] = list;
    QProcess python;
    python.start(QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                  : QStringLiteral("python3"),
                 {QStringLiteral(WENDL_SOURCE_DIR "/tests/vectors/bitchat/verify_public.py")});
    EXPECT_TRUE(python.waitForStarted(120000));
    python.write(wendl::json::write(request));
    python.closeWriteChannel();
    EXPECT_TRUE(python.waitForFinished(120000));
    std::vector<Json> out;
    for (const Json &fields : wendl::json::parse(python.readAllStandardOutput())) {
        out.push_back(fields);
    }
    return out;
}

// The node's screens, mounted in the display language the user chose in the locale controller.
class ChosenLanguageScreens final : public AppNavigator {
public:
    ChosenLanguageScreens(AppUi &ui, AppNavigator &screens, const AppLocale &chosen) : ui_(ui), screens_(screens)
    {
        language_.setLocale(chosen);
        ui_.attachNavigator(this);
    }
    ~ChosenLanguageScreens() override { ui_.attachNavigator(&screens_); }
    QObject *rootContext() const override { return screens_.rootContext(); }
    AppTheme theme() const override { return screens_.theme(); }
    std::optional<QLocale> locale() const override { return language_.qlocale(); }
    wendl::Future<QVariant> push(PageBuilder builder) override { return screens_.push(std::move(builder)); }

private:
    AppUi &ui_;
    AppNavigator &screens_;
    LocaleController language_;
};

class BitchatPublicTunnelAir : public BitchatStacksAirLab {
public:
    TransportService &service(int at) { return node(at).service(); }
    // A's own SOS as R reads it, with `chosen` the display language of A's screens (none: the
    // system's), ending in `sosEnded`.
    void sosReachesTheRelay(const std::optional<AppLocale> &chosen, const QString &sosEnded);
    wendl::MeshRouter &router(int at) { return TransportServiceTestAccess::meshRouter(service(at)); }
    wendl::BitchatPersonaSnapshotPtr persona(int at) { return runtime(at).borrowedPersonas()->active()->snapshot(); }
    QString edge() const { return QStringLiteral("bitchat:central:") + relayAddress; }

    std::optional<AreaPost> publish(int at, const QString &text)
    {
        pump(wendl::MeshRouter::postPause);
        std::optional<AreaPost> out;
        const std::optional<QString> failed = finish(
            [](TransportService &service, QString text, std::optional<AreaPost> &out) -> QCoro::Task<> {
                out = co_await service.area().publish(text, std::nullopt, wendl::AreaReach::surroundings, {});
            }(service(at), text, out),
            60s);
        EXPECT_EQ(failed, std::nullopt);
        return out;
    }
    bool holds(int at, const QString &id)
    {
        const QList<AreaPost> posts = service(at).areaPosts();
        return std::any_of(posts.begin(), posts.end(), [&](const AreaPost &post) { return post.id() == id; });
    }
    // The frames of `type` that `at`'s persona wrote to R after the first `skip` writes.
    std::vector<QByteArray> written(int at, int type, std::size_t skip)
    {
        std::vector<QByteArray> out;
        for (const QByteArray &value : writtenToRelay(skip)) {
            if (value.size() > 22 && value[0] == 1 && std::uint8_t(value[1]) == type &&
                value.mid(14, 8) == persona(at)->peerId()) {
                out.push_back(value);
            }
        }
        return out;
    }
};

// A's post reaches B's area through R as a type-160 envelope; B's post comes the other way, and
// A's flag of it reaches B's router over the Bitchat edge.
TEST_F(BitchatPublicTunnelAir, APostAndAnAreaFlagCrossAsEnvelopes)
{
    std::size_t mark = relay->writes().size();
    const std::optional<AreaPost> post = publish(a, QStringLiteral("water at the north gate"));
    ASSERT_TRUE(post);
    ASSERT_TRUE(airUntil([&] { return holds(b, post->id()); }, 60s));
    EXPECT_FALSE(written(a, 160, mark).empty());
    for (const QByteArray &envelope : written(a, 160, mark)) {
        EXPECT_LE(envelope.size(), 512);
        EXPECT_EQ(envelope.mid(22, 4), QByteArray::fromHex("57444c01")) << "the envelope's magic";
    }

    const std::optional<AreaPost> theirs = publish(b, QStringLiteral("the bridge is closed"));
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(airUntil([&] { return holds(a, theirs->id()); }, 60s));
    mark = relay->writes().size();
    ASSERT_EQ(finish(service(a).area().flag(theirs->id()), 60s), std::nullopt);
    const auto flagged = [&] {
        for (const wendl::AreaFlag &flag : router(b).areaFlags()) {
            if (flag.flaggedPost == theirs->id()) {
                return std::optional<wendl::AreaFlag>(flag);
            }
        }
        return std::optional<wendl::AreaFlag>();
    };
    ASSERT_TRUE(airUntil([&] { return flagged().has_value(); }, 60s));
    EXPECT_EQ(flagged()->source, edge());
    EXPECT_FALSE(written(a, 160, mark).empty());
}

// From an envelope B refuses nothing reaches its area: A's post held back at R, then handed to B
// with TTL 8, flag 0x10, compression, a signature flag, only the magic or a byte of the carried
// frame altered. The envelope itself is still taken afterwards.
TEST_F(BitchatPublicTunnelAir, NothingIsAdmittedFromARefusedEnvelope)
{
    relay->relaying = false;
    const std::size_t mark = relay->writes().size();
    const std::optional<AreaPost> post = publish(a, QStringLiteral("held back at R"));
    ASSERT_TRUE(post);
    ASSERT_TRUE(airUntil([&] { return !written(a, 160, mark).empty(); }, 60s));
    const QByteArray original = written(a, 160, mark).front();
    const int length = int(std::uint8_t(original[12])) << 8 | std::uint8_t(original[13]);

    struct Case {
        const char *name;
        std::function<QByteArray(QByteArray)> change;
    };
    const std::vector<Case> cases = {
        {"TTL 8", [](QByteArray bytes) { bytes[2] = char(8); return bytes; }},
        {"flag 0x10", [](QByteArray bytes) { bytes[11] = char(bytes[11] | 0x10); return bytes; }},
        {"compression", [](QByteArray bytes) { bytes[11] = char(bytes[11] | 0x04); return bytes; }},
        {"a signature flag", [](QByteArray bytes) { bytes[11] = char(bytes[11] | 0x02); return bytes; }},
        {"only the magic",
         [](QByteArray bytes) {
             bytes[12] = 0;
             bytes[13] = 4;
             return bytes.left(26);
         }},
        {"a byte of the carried frame altered",
         [&](QByteArray bytes) {
             const int at = 26 + (length - 4) / 2;
             bytes[at] = char(bytes[at] ^ 0x01);
             return bytes;
         }},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_EQ(finish(relay->notify(QStringLiteral("AA:BB:CC:00:00:02"), item.change(original))), std::nullopt);
        pump(2s);
        EXPECT_FALSE(holds(b, post->id()));
    }
    ASSERT_EQ(finish(relay->notify(QStringLiteral("AA:BB:CC:00:00:02"), original)), std::nullopt);
    EXPECT_TRUE(airUntil([&] { return holds(b, post->id()); }, 30s)) << "the envelope unchanged";
}

void BitchatPublicTunnelAir::sosReachesTheRelay(const std::optional<AppLocale> &chosen, const QString &sosEnded)
{
    std::optional<ChosenLanguageScreens> screens;
    if (chosen) {
        screens.emplace(node(a).ui, node(a).navigator, *chosen);
    }
    const QString text = QStringLiteral("Trapped under the old mill by the river, two of us, one hurt, bring a stretcher");
    const QString sosId = wendl::SocialProfileControl::newToken();
    const wendl::BitchatPersonaSnapshotPtr signer = persona(a);
    std::size_t mark = relay->writes().size();
    ASSERT_EQ(finish(service(a).publishSos(text, service(a).publicSosAlias(), service(a).areaNow(), sosId,
                                           QStringLiteral("Ann"), wendl::SharedLocation(525200000, 134050000, 10)),
                     60s),
              std::nullopt);
    // A's public messages on R since `skip`, and the script's reading of them.
    const auto messages = [&](std::size_t skip) {
        std::vector<QByteArray> frames;
        for (const QByteArray &value : writtenToRelay(skip)) {
            if (value.size() > 22 && value[0] == 1 && value[1] == 2 && value.mid(14, 8) == signer->peerId()) {
                frames.push_back(value);
            }
        }
        return frames;
    };
    const auto readable = [&](std::size_t skip) { return readBroadcasts(signer->signingPublicKey(), messages(skip)); };
    ASSERT_TRUE(airUntil([&] { return messages(mark).size() >= 2 || runtime(a).failed(); }, 60s));
    ASSERT_FALSE(runtime(a).failed()) << node(a).bitchatErrors.front().toStdString();
    pump(2s);
    const std::vector<Json> parts = readable(mark);
    QString joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(parts[i]["valid"].get<bool>()) << i;
        const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(parts[i]["payload"].get<std::string>()));
        EXPECT_LE(bytes.size(), 99);
        // The text plan marks each part " (i/n)".
        const QString marker = QStringLiteral(" (%1/%2)").arg(i + 1).arg(parts.size());
        const QString part = QString::fromUtf8(bytes);
        EXPECT_TRUE(part.endsWith(marker)) << part.toStdString();
        joined += part.chopped(marker.size());
        if (i > 0) {
            EXPECT_EQ(parts[i]["time"].get<std::int64_t>(), parts[i - 1]["time"].get<std::int64_t>() + 1);
        }
    }
    EXPECT_EQ(joined, QStringLiteral("SOS — ") + text + QStringLiteral(" — geo:52.5200000,13.4050000;u=10"));

    mark = relay->writes().size();
    ASSERT_EQ(finish(service(a).publishAreaUpdate(sosId, QStringLiteral("we are out"),
                                                  wendl::AuthorUpdateStatus::resolved, std::nullopt),
                     60s),
              std::nullopt);
    ASSERT_TRUE(airUntil([&] { return !messages(mark).empty(); }, 60s));
    pump(2s);
    const std::vector<Json> ended = readable(mark);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended.front()["valid"].get<bool>());
    EXPECT_EQ(QString::fromUtf8(QByteArray::fromHex(QByteArray::fromStdString(ended.front()["payload"].get<std::string>()))),
              sosEnded);
}

// A's own SOS reaches R as signed public messages that read "SOS — <text> — geo:…", split in
// parts of at most 99 bytes stamped 1 ms apart; after the author resolves it, only "SOS ended".
TEST_F(BitchatPublicTunnelAir, AnOwnSosReachesTheRelayAsReadablePublicMessages)
{
    sosReachesTheRelay(std::nullopt, QStringLiteral("SOS ended"));
}

// "SOS ended" in the display language the user chose on A's screens.
TEST_F(BitchatPublicTunnelAir, AnOwnSosEndsInTheChosenDisplayLanguage)
{
    const QString arabic = lookupAppLocalizations(u"ar")->bitchatSosEnded();
    ASSERT_NE(arabic, QStringLiteral("SOS ended"));
    sosReachesTheRelay(AppLocale(u"ar"), arabic);
}

} // namespace
} // namespace wendloper::test
