/*
 * Runs app sharing inside one test process: a zip held in memory supplies the web client, and a
 * handler on the platform channel answers for the native side. Sharing joins both in one
 * AppSharingContent. A test that wants a package constructs NativeUtils over Sharing's channels,
 * then calls prepare, and only then asks for addresses. The public fields of both structs are read
 * when a call arrives, so a test can change the behaviour between two requests.
 */
#pragma once

// App sharing over the tests' own client archive and a native side in the same process.

#include "core/async.h"
#include "platform/app_sharing_content.h"
#include "platform/offline_web_native.h"
#include "platform/platform_channels.h"
#include "testing/fake_asset_bundle.h"

#include "support/zip_archive.h"
#include "wendl_transport/lan/lan_node.h"

#include "crypto/crypto.h"

#include <QVariantMap>

namespace wendloper::test {

// index.html with its "<head>", a second page, a script, a style sheet, a font, pictures under
// three spellings, a licence and a directory.
inline QByteArray clientArchive(QByteArray index = "<!doctype html><html><head><title>c</title></head>"
                                                   "<body><script src=\"/app.js\"></script></body></html>")
{
    // Keep index.html as the first entry: a test damages the byte at offset 40 and counts on
    // hitting this entry's data. The fonts/ entry has no data and is there to show that a
    // directory is not served.
    return wendl::test::zipArchive({
        {QStringLiteral("index.html"), index},
        {QStringLiteral("other.html"), "<html><head></head><body>other</body></html>"},
        {QStringLiteral("app.js"), "document.body.dataset.ran = 'yes';"},
        {QStringLiteral("style.css"), "body { color: #123456; }"},
        {QStringLiteral("fonts/"), {}},
        {QStringLiteral("fonts/ui.woff2"), "wOF2font"},
        {QStringLiteral("a.jpg"), "jpg"},
        {QStringLiteral("b.jpeg"), "jpeg"},
        {QStringLiteral("c.JPG"), "JPG"},
        {QStringLiteral("LICENSE"), "licence text"},
    });
}

// The last field, the package's texts, stays unset. Sharing passes packageTexts along for them,
// while a test that calls AppInvitationWebContent directly gets a copy without them.
inline AppInvitationWebCopy webCopy(QString languageTag = QStringLiteral("en"), bool rightToLeft = false)
{
    return AppInvitationWebCopy{std::move(languageTag),
                                QStringLiteral("Wendloper"),
                                QStringLiteral("Open in browser"),
                                QStringLiteral("Start chatting now.\n\nRead the code on both devices."),
                                rightToLeft,
                                std::nullopt};
}

// Ignores the package, so the size reads 40 KB whatever its length; tests of the real texts use
// appSharingPackageCopy.
inline AppSharingPackageCopy packageTexts(const AppSharingPackage &)
{
    return AppSharingPackageCopy{QStringLiteral("Download for Android"),
                                 QStringLiteral("Compare the fingerprints."),
                                 QStringLiteral("Application details"),
                                 QStringLiteral("Version"),
                                 QStringLiteral("Size"),
                                 QStringLiteral("40 KB"),
                                 QStringLiteral("File SHA-256"),
                                 QStringLiteral("Certificate SHA-256"),
                                 QStringLiteral("Compare these.")};
}

// A request address as the host makes it: the decoded path, then the raw query.
inline QUrl address(const QString &path, std::optional<QString> query = {}, std::optional<QString> fragment = {})
{
    QUrl uri;
    // setPath takes its text as already decoded, so the percent sign in /a%pp.js stays an ordinary
    // character.
    uri.setPath(path);
    if (query) {
        uri.setQuery(*query);
    }
    if (fragment) {
        uri.setFragment(*fragment);
    }
    return uri;
}

// The native utilities as the mobile platform answers them, over a package held in memory.
struct NativeUtils {
    // The handler keeps a pointer to this object, so it must neither move nor go away while calls
    // can still arrive on the channel.
    explicit NativeUtils(platform::InProcessPlatformChannels &channels, QByteArray file = {}) : package(std::move(file))
    {
        channels.setNativeHandler(QString::fromLatin1(InstalledAppPackage::channelName),
                                  [this](QString method, QVariant arguments) { return answer(method, arguments); });
    }

    // Length and digest are computed from the bytes, so the answer always agrees with what the
    // reads return. The certificate is a fixed 64 digits, as no signature is involved.
    static QVariantMap metadataOf(const QByteArray &file)
    {
        return {{QStringLiteral("versionName"), QStringLiteral("2.4.0")},
                {QStringLiteral("versionCode"), 240},
                {QStringLiteral("length"), qint64(file.size())},
                {QStringLiteral("sha256"), QString::fromLatin1(wendl::crypto::sha256(file).toHex())},
                {QStringLiteral("certificateSha256"), QStringLiteral("ab").repeated(32)}};
    }
    QVariantMap metadata() const { return metadataOf(package); }

    QCoro::Task<QVariant> answer(QString method, QVariant arguments)
    {
        const QVariantMap args = arguments.toMap();
        // Call and token are noted before any wait, so a test can see an open or a read that is
        // still held.
        calls.push_back(method);
        tokens.push_back(args.value(QStringLiteral("token")).toString());
        if (method == QLatin1String("appPackageOpen")) {
            // Keeps the open unanswered until the test completes openHeld.
            if (holdOpen) {
                wendl::Future<void> held = openHeld.future();
                co_await held;
            }
            // Looked at after the wait, so the answer can still be set while the open is held.
            co_return openAnswer ? *openAnswer : QVariant(metadata());
        }
        if (method == QLatin1String("appPackageRead")) {
            const qint64 offset = args.value(QStringLiteral("offset")).toLongLong();
            const qint64 length = args.value(QStringLiteral("length")).toLongLong();
            // The length asked for, not the length returned, and noted before the gate.
            reads.push_back(length);
            if (readGate) {
                co_await readGate();
            }
            // mid stops at the end of the data: with 40000 bytes, offset 39000 and length 4096
            // give 1000 bytes, and an offset past the end gives none.
            QByteArray chunk = package.mid(offset, length);
            // Returns one byte less than there is to give, for tests of a native side that breaks
            // its promise.
            if (shortRead) {
                chunk.chop(1);
            }
            co_return chunk;
        }
        // Other methods are only recorded; an invalid QVariant is the answer.
        co_return QVariant();
    }

    int count(const QString &method) const { return int(std::count(calls.cbegin(), calls.cend(), method)); }

    QByteArray package;
    // The optional keeps two cases apart: unset means the true metadata, while a set value is
    // returned as it is, even an invalid QVariant.
    std::optional<QVariant> openAnswer;
    bool holdOpen = false;
    wendl::Completer<void> openHeld;
    bool shortRead = false;
    // When set, it is awaited on every read before the bytes are taken, so a test can pause or
    // fail a transfer midway.
    std::function<QCoro::Task<>()> readGate;
    std::vector<QString> calls;
    std::vector<QString> tokens;
    std::vector<qint64> reads;
};

// One invitation's sharing content; `supported` as on the mobile platform.
struct Sharing {
    Sharing(bool withClient, bool supported, QByteArray archive = clientArchive(),
            AppInvitationWebCopy copy = webCopy())
    {
        // Without a client the archive is not put into the bundle at all, so the asset is absent
        // as well as switched off.
        if (withClient) {
            assets->put(QString::fromLatin1(OfflineWebClient::assetPath), std::move(archive));
        }
        client = std::make_shared<OfflineWebClient>(assets);
        // The package reader is made through a callback, which receives the liveness check from
        // the content and adds the test's channels. It captures this object, so a Sharing must
        // stay where it was constructed.
        content =
            AppSharingContent::create(std::move(copy), packageTexts, client->loader(), withClient,
                                      [this, supported](std::function<bool()> liveness) {
                                          return InstalledAppPackage::create(&channels, supported, std::move(liveness));
                                      });
    }

    // Prepares and waits for the outcome; the error's text, or nothing.
    std::optional<QString> prepare()
    {
        // The check reads the live field at each call instead of copying its value, which lets a
        // test end the sharing later.
        wendl::Future<void> done = content->prepare(invitation, [this] { return live; });
        wendl::test::spinUntil([&] { return done.isReady(); });
        // The waiting may give up before there is an outcome; a text of its own keeps that apart
        // from success and from a real error.
        if (!done.isReady()) {
            return QStringLiteral("(still preparing)");
        }
        if (done.hasError()) {
            // Only a WendlError becomes a text; any other exception goes on to the test and fails
            // it.
            try {
                std::rethrow_exception(done.error());
            } catch (const wendl::WendlError &error) {
                return error.message();
            }
        }
        return std::nullopt;
    }

    std::optional<wendl::LanContent> get(const QString &path, std::optional<QString> query = {},
                                         std::optional<QString> fragment = {})
    {
        return wendl::test::run(content->load(address(path, query, fragment)));
    }

    // The three paths hold the invitation's token, so they are built from the fake invitation at
    // each call.
    QString landingPath() const { return QStringLiteral("/wendl/invite/") + invitation->token(); }
    QString clientPath() const { return QStringLiteral("/wendl/client/") + invitation->token(); }
    QString packagePath() const
    {
        return QStringLiteral("/wendl/app/") + invitation->token() + QStringLiteral("/android.apk");
    }

    std::shared_ptr<FakeAssetBundle> assets = std::make_shared<FakeAssetBundle>();
    std::shared_ptr<OfflineWebClient> client;
    platform::InProcessPlatformChannels channels;
    std::shared_ptr<wendl::test::FakeAppInvitation> invitation = std::make_shared<wendl::test::FakeAppInvitation>();
    bool live = true;
    // Declared last and so destroyed first, while the channels, the client and the invitation it
    // works with still exist.
    std::shared_ptr<AppSharingContent> content;
};

} // namespace wendloper::test
