// The installed package read through the native utilities, and its download through a real host.

#include "app_sharing_fixture.h"

#include "lan/lan_invitation_host.h"
#include "support/expect_error.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;
using wendl::test::spinUntil;

namespace {

QByteArray patterned(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    }
    return bytes;
}

struct Drained {
    QByteArray bytes;
    int chunks = 0;
    std::optional<QString> error;
};

// Reads a whole stream, keeping what arrived before a failure.
Drained drain(wendl::LanStreamContent content)
{
    Drained out;
    try {
        std::unique_ptr<wendl::LanByteSource> source = content.open();
        while (std::optional<QByteArray> chunk = run(source->next())) {
            out.bytes += *chunk;
            ++out.chunks;
        }
    } catch (const wendl::WendlError &error) {
        out.error = error.message();
    }
    return out;
}

std::optional<QString> failure(const wendl::Future<std::shared_ptr<AppSharingPackage>> &prepared)
{
    try {
        run(prepared);
    } catch (const wendl::WendlError &error) {
        return error.message();
    }
    return std::nullopt;
}

TEST(InstalledAppPackageTest, ReadsInChunksOfAtMost16384UnderOneToken)
{
    struct Case {
        qsizetype size;
        std::vector<qint64> reads;
    };
    for (const Case &c : {Case{16384, {16384}}, Case{16385, {16384, 1}}, Case{40000, {16384, 16384, 7232}}}) {
        SCOPED_TRACE(c.size);
        platform::InProcessPlatformChannels channels;
        NativeUtils native(channels, patterned(c.size));
        auto reader = InstalledAppPackage::create(&channels, true, [] { return true; });
        EXPECT_EQ(reader->token().size(), 24);
        std::shared_ptr<AppSharingPackage> package = run(reader->prepare());
        ASSERT_TRUE(package);
        EXPECT_EQ(run(reader->prepare()), package); // the same result again
        EXPECT_EQ(package->versionName(), QStringLiteral("2.4.0"));
        EXPECT_EQ(package->versionCode(), 240);
        EXPECT_EQ(package->sha256Hex(), native.metadata()[QStringLiteral("sha256")].toString());
        const Drained read = drain(*package->content());
        EXPECT_EQ(read.error, std::nullopt);
        EXPECT_EQ(read.bytes, native.package);
        EXPECT_EQ(native.reads, c.reads);
        // A second download is a read of its own from the first byte.
        EXPECT_EQ(drain(*package->content()).bytes, native.package);
        run(reader->close());
        run(reader->close());
        EXPECT_EQ(native.count(QStringLiteral("appPackageClose")), 1);
        for (const QString &token : native.tokens) {
            EXPECT_EQ(token, reader->token());
        }
    }
}

TEST(InstalledAppPackageTest, AMalformedOpenAnswerIsInvalidMetadata)
{
    const QVariantMap good = NativeUtils::metadataOf("abc");
    auto with = [&](const QString &key, QVariant value) {
        QVariantMap fields = good;
        fields.insert(key, std::move(value));
        return QVariant(fields);
    };
    QVariantMap withoutCertificate = good;
    withoutCertificate.remove(QStringLiteral("certificateSha256"));
    const std::vector<QVariant> answers{
        with(QStringLiteral("extra"), 1),
        QVariant(withoutCertificate),
        with(QStringLiteral("sha256"), good[QStringLiteral("sha256")].toString().toUpper()),
        with(QStringLiteral("certificateSha256"), QStringLiteral("ab").repeated(31)),
        with(QStringLiteral("versionName"), QStringLiteral("  ")),
        with(QStringLiteral("versionName"), 3),
        with(QStringLiteral("versionCode"), -1),
        with(QStringLiteral("versionCode"), QStringLiteral("1")),
        with(QStringLiteral("versionCode"), true),
        with(QStringLiteral("length"), 0),
        with(QStringLiteral("length"), 1.5),
        QVariant(QStringLiteral("package")),
        QVariant(QVariantList{good}),
    };
    for (const QVariant &answer : answers) {
        SCOPED_TRACE(answer.toString().toStdString());
        platform::InProcessPlatformChannels channels;
        NativeUtils native(channels, "abc");
        native.openAnswer = answer;
        auto reader = InstalledAppPackage::create(&channels, true, [] { return true; });
        EXPECT_EQ(failure(reader->prepare()), QStringLiteral("Invalid installed application metadata"));
        run(reader->close());
        EXPECT_EQ(native.count(QStringLiteral("appPackageClose")), 1);
    }
}

TEST(InstalledAppPackageTest, NoPackageClosesTheNativeSideAndTheDesktopCallsNothing)
{
    platform::InProcessPlatformChannels channels;
    NativeUtils native(channels, "abc");
    native.openAnswer = QVariant();
    auto reader = InstalledAppPackage::create(&channels, true, [] { return true; });
    EXPECT_EQ(run(reader->prepare()), nullptr);
    EXPECT_EQ(native.calls,
              (std::vector<QString>{QStringLiteral("appPackageOpen"), QStringLiteral("appPackageClose")}));
    run(reader->close());
    EXPECT_EQ(native.count(QStringLiteral("appPackageClose")), 1);

    // The desktop build: nothing is asked, not even on close, and sharing is ready with the client.
    Sharing desktop(true, false);
    NativeUtils unused(desktop.channels, "abc");
    ASSERT_EQ(desktop.prepare(), std::nullopt);
    EXPECT_TRUE(desktop.content->ready());
    EXPECT_EQ(desktop.content->package(), nullptr);
    run(desktop.content->close());
    EXPECT_TRUE(unused.calls.empty());
}

TEST(InstalledAppPackageTest, AShortReadRetiresThePackage)
{
    platform::InProcessPlatformChannels channels;
    NativeUtils native(channels, patterned(40000));
    native.shortRead = true;
    auto reader = InstalledAppPackage::create(&channels, true, [] { return true; });
    std::shared_ptr<AppSharingPackage> package = run(reader->prepare());
    const Drained read = drain(*package->content());
    EXPECT_EQ(read.error, QStringLiteral("Installed application read changed"));
    EXPECT_EQ(read.chunks, 0);
    EXPECT_FALSE(reader->current());
    EXPECT_FALSE(package->content());
    run(reader->close());
}

TEST(InstalledAppPackageTest, AWrongDigestDeliversEveryChunkButTheLast)
{
    platform::InProcessPlatformChannels channels;
    NativeUtils native(channels, patterned(40000));
    QVariantMap fields = native.metadata();
    fields.insert(QStringLiteral("sha256"), QStringLiteral("00").repeated(32));
    native.openAnswer = fields;
    auto reader = InstalledAppPackage::create(&channels, true, [] { return true; });
    std::shared_ptr<AppSharingPackage> package = run(reader->prepare());
    const Drained read = drain(*package->content());
    EXPECT_EQ(read.error, QStringLiteral("Installed application digest changed"));
    EXPECT_EQ(read.chunks, 2);
    EXPECT_EQ(read.bytes, native.package.left(2 * 16384));
    EXPECT_FALSE(package->content());
    run(reader->close());
}

TEST(InstalledAppPackageTest, RetiringDuringTheOpenClosesTheNativeSideAtOnce)
{
    Sharing s(true, true);
    NativeUtils native(s.channels, patterned(100));
    native.holdOpen = true;
    wendl::Future<void> prepared = s.content->prepare(s.invitation, [&] { return s.live; });
    ASSERT_TRUE(spinUntil([&] { return native.count(QStringLiteral("appPackageOpen")) == 1; }));
    s.content->retire();
    ASSERT_TRUE(spinUntil([&] { return native.count(QStringLiteral("appPackageClose")) == 1; }));
    wendl::Future<void> closed = s.content->close();
    wendl::test::settle();
    EXPECT_FALSE(closed.isReady()); // the open call is still pending
    EXPECT_FALSE(prepared.isReady());
    native.openHeld.complete();
    ASSERT_TRUE(spinUntil([&] { return closed.isReady() && prepared.isReady(); }));
    EXPECT_FALSE(closed.hasError());
    wendl::test::expectError<wendl::StateError>([&] { run(prepared); },
                                                QStringLiteral("Installed application withdrawn"));
    EXPECT_EQ(native.count(QStringLiteral("appPackageClose")), 1);
    EXPECT_FALSE(s.content->ready());
    EXPECT_FALSE(s.get(s.landingPath()));
    EXPECT_TRUE(s.content->close().isReady()); // the same result again
}

TEST(InstalledAppPackageTest, ASecondPrepareOrOneAfterRetirementIsRefused)
{
    Sharing s(true, false);
    ASSERT_EQ(s.prepare(), std::nullopt);
    EXPECT_EQ(s.prepare(), QStringLiteral("Application sharing already owned"));
    Sharing retired(true, false);
    retired.content->retire();
    EXPECT_EQ(retired.prepare(), QStringLiteral("Application sharing already owned"));
    Sharing ended(true, false);
    ended.live = false;
    EXPECT_EQ(ended.prepare(), QStringLiteral("Application sharing ended"));
    EXPECT_FALSE(ended.get(ended.landingPath()));
}

// The package through a real invitation host, fetched with curl.
struct HostedSharing {
    explicit HostedSharing(QByteArray file, std::optional<QString> announced = {})
        : sharing(false, true), native(sharing.channels, std::move(file))
    {
        if (announced) {
            QVariantMap fields = native.metadata();
            fields.insert(QStringLiteral("sha256"), *announced);
            native.openAnswer = fields;
        }
        node.inPerson = true;
        host = run(node.transport->hostInvitation(sharing.invitation, QSet<QString>{QStringLiteral("127.0.0.2")},
                                                  sharing.content->contentFunction(), {},
                                                  sharing.content->streamContentFunction()));
        ready = sharing.prepare() == std::nullopt;
    }
    ~HostedSharing()
    {
        run(node.transport->closeInvitation(sharing.invitation));
        run(sharing.content->close());
        run(node.transport->dispose());
    }

    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.2:%1").arg(*host->port()) + path; }

    // curl's exit code, its output file's bytes and its headers.
    struct Fetched {
        int exitCode = -1;
        QByteArray body;
        QByteArray headers;
    };
    Fetched fetch(const QString &path)
    {
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("body"));
        const QString head = dir.filePath(QStringLiteral("head"));
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-s"), QStringLiteral("-D"), head, QStringLiteral("-o"), out, url(path)});
        spinUntil([&] { return curl.state() == QProcess::NotRunning; }, 60000);
        Fetched fetched;
        fetched.exitCode = curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1;
        QFile body(out);
        if (body.open(QIODevice::ReadOnly)) {
            fetched.body = body.readAll();
        }
        QFile headers(head);
        if (headers.open(QIODevice::ReadOnly)) {
            fetched.headers = headers.readAll();
        }
        return fetched;
    }

    Sharing sharing;
    NativeUtils native;
    wendl::test::LanNode node{QStringLiteral("Ada"), QStringLiteral("127.0.0.2")};
    wendl::LanInvitationHost *host = nullptr;
    bool ready = false;
};

TEST(InstalledAppPackageHostTest, CurlGetsTheAnnouncedBytesAndLength)
{
    HostedSharing hosted(patterned(40000));
    ASSERT_TRUE(hosted.ready);
    const HostedSharing::Fetched got = hosted.fetch(hosted.sharing.packagePath());
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(got.body, QCryptographicHash::Sha256).toHex()),
              hosted.native.metadata()[QStringLiteral("sha256")].toString());
    const QByteArray headers = got.headers.toLower();
    EXPECT_TRUE(headers.contains("content-length: 40000")) << got.headers.toStdString();
    EXPECT_TRUE(headers.contains("content-type: application/vnd.android.package-archive"));
}

TEST(InstalledAppPackageHostTest, AWrongDigestEndsCurlShortWithAnError)
{
    HostedSharing hosted(patterned(40000), QStringLiteral("00").repeated(32));
    ASSERT_TRUE(hosted.ready);
    const HostedSharing::Fetched got = hosted.fetch(hosted.sharing.packagePath());
    EXPECT_NE(got.exitCode, 0);
    EXPECT_LT(got.body.size(), 40000);
    // The package is withdrawn: the next request finds nothing.
    EXPECT_TRUE(hosted.fetch(hosted.sharing.packagePath()).headers.startsWith("HTTP/1.1 404"));
}

TEST(InstalledAppPackageHostTest, RetiringMidDownloadFailsTheStreamAndCurlEndsShort)
{
    HostedSharing hosted(patterned(200000));
    ASSERT_TRUE(hosted.ready);
    // The second chunk is held until the content is retired; the stream then fails.
    wendl::Completer<void> retired;
    int reads = 0;
    hosted.native.readGate = [&]() -> QCoro::Task<> {
        if (++reads == 2) {
            hosted.sharing.content->retire();
            retired.complete();
        }
        co_return;
    };
    std::unique_ptr<wendl::LanByteSource> source;
    {
        // The web content's own stream, read directly, fails with the sharing's words.
        Sharing s(false, true);
        NativeUtils native(s.channels, patterned(40000));
        ASSERT_EQ(s.prepare(), std::nullopt);
        std::optional<wendl::LanStreamContent> stream = run(s.content->loadStream(address(s.packagePath())));
        ASSERT_TRUE(stream);
        source = stream->open();
        EXPECT_TRUE(run(source->next()));
        s.content->retire();
        wendl::test::expectError<wendl::StateError>([&] { run(source->next()); },
                                                    QStringLiteral("Local sharing ended"));
        source.reset();
        run(s.content->close());
    }
    const HostedSharing::Fetched got = hosted.fetch(hosted.sharing.packagePath());
    EXPECT_TRUE(retired.isCompleted());
    EXPECT_NE(got.exitCode, 0);
    EXPECT_LT(got.body.size(), 200000);
    EXPECT_TRUE(hosted.fetch(hosted.sharing.landingPath()).headers.startsWith("HTTP/1.1 404"));
}

} // namespace

namespace {

TEST(AppSharingHostTest, AStartPageThatIsNotUtf8IsAServerErrorAndHeadGetsNoBody)
{
    Sharing s(true, false, clientArchive("<html><head>\xff</head></html>"));
    wendl::test::LanNode node(QStringLiteral("Ada"), QStringLiteral("127.0.0.2"));
    node.inPerson = true;
    wendl::LanInvitationHost *host =
        run(node.transport->hostInvitation(s.invitation, QSet<QString>{QStringLiteral("127.0.0.2")},
                                           s.content->contentFunction(), {}, s.content->streamContentFunction()));
    ASSERT_EQ(s.prepare(), std::nullopt);
    const QString origin = QStringLiteral("http://127.0.0.2:%1").arg(*host->port());
    EXPECT_TRUE(wendl::test::curl({origin + s.clientPath()}).startsWith("HTTP/1.1 503"));
    const QByteArray head = wendl::test::curl({QStringLiteral("-I"), origin + s.landingPath()});
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << head.toStdString();
    EXPECT_TRUE(head.endsWith("\r\n\r\n"));
    EXPECT_TRUE(head.toLower().contains("content-type: text/html; charset=utf-8"));
    EXPECT_TRUE(
        wendl::test::curl({origin + QStringLiteral("/app.js")}).toLower().contains("x-content-type-options: nosniff"));
    run(node.transport->closeInvitation(s.invitation));
    run(s.content->close());
    run(node.transport->dispose());
}

} // namespace
