// The invitation's web answers and the offline client's archive, through load and loadStream.

#include "app_sharing_fixture.h"

#include "platform/asset_bundle.h"

#include "l10n/generated/app_localizations.h"
#include "service/attachments/attachment_names.h"
#include "support/expect_error.h"
#include "view/widgets/common/app_sharing_view.h"

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

namespace {

// Compared byte for byte, and expected directly behind the opening head tag.
constexpr char marker[] = "<meta name=\"wendl-local-host\" content=\"true\">";

// Counts the archive reads under a bundle of its own.
class CountingAssets final : public AssetBundle {
public:
    // No value means the asset does not exist; a value may be any bytes, also ones that are no
    // zip.
    explicit CountingAssets(std::optional<QByteArray> archive) : archive(std::move(archive)) {}
    QCoro::Task<QByteArray> load(QString path) override
    {
        // Counted before the throw, so a failed load counts too. The test of unreadable archives
        // relies on this to expect exactly one load for a missing asset.
        ++loads;
        if (!archive) {
            throw wendl::StateError(QStringLiteral("Asset not found: ") + path);
        }
        co_return *archive;
    }
    // Answers without touching the counter, so a test can tell asking for the client from opening
    // it.
    bool exists(const QString &) const override { return archive.has_value(); }
    std::optional<QByteArray> archive;
    int loads = 0;
};

// Only the text behind the last dot of the file name counts, and its case matters: a.min.js is a
// script, c.JPG is not a picture, and the dot in dir.js/file belongs to the directory. The
// spelling jpeg is not in the table, so it gets the general binary type.
TEST(OfflineWebClientTest, ContentTypesFollowTheLastExtensionExactly)
{
    const std::vector<std::pair<const char *, const char *>> cases{
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "application/javascript"},
        {"a.json", "application/json"},
        {"m.wasm", "application/wasm"},
        {"p.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"b.jpeg", "application/octet-stream"},
        {"c.JPG", "application/octet-stream"},
        {"i.svg", "image/svg+xml"},
        {"fonts/ui.woff2", "font/woff2"},
        {"style.css", "text/css"},
        {"LICENSE", "application/octet-stream"},
        {"a.min.js", "application/javascript"},
        {"dir.js/file", "application/octet-stream"},
    };
    for (const auto &[name, type] : cases) {
        EXPECT_EQ(offlineWebContentType(QString::fromLatin1(name)), QString::fromLatin1(type)) << name;
    }
}

TEST(OfflineWebClientTest, ServesTheArchiveByNameWithTheMarkerInTheStartPage)
{
    auto assets = std::make_shared<CountingAssets>(clientArchive());
    auto client = std::make_shared<OfflineWebClient>(assets);
    EXPECT_TRUE(run(client->hasOfflineWebClient()));
    EXPECT_EQ(assets->loads, 0); // asking does not open the archive

    std::optional<wendl::LanContent> start = run(client->loadOfflineWeb(address(QStringLiteral("/"))));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->contentType, QStringLiteral("text/html; charset=utf-8"));
    // The fixture's title follows its head tag directly, so the marker must end up between the
    // two.
    EXPECT_TRUE(start->bytes.startsWith(QByteArray("<!doctype html><html><head>") + marker + "<title>"));
    EXPECT_EQ(run(client->loadOfflineWeb(address(QStringLiteral("/index.html"))))->bytes, start->bytes);
    // The normal host serves every file by its name, pages included.
    EXPECT_EQ(run(client->loadOfflineWeb(address(QStringLiteral("/other.html"))))->bytes,
              QByteArray("<html><head></head><body>other</body></html>"));
    std::optional<wendl::LanContent> font = run(client->loadOfflineWeb(address(QStringLiteral("/fonts/ui.woff2"))));
    ASSERT_TRUE(font);
    EXPECT_EQ(font->contentType, QStringLiteral("font/woff2"));
    EXPECT_EQ(font->bytes, QByteArray("wOF2font"));
    // In turn: a directory entry, the same without its slash, an unknown name, a wrong case, a
    // path that would reach app.js if the dots were resolved, and a backslash. Names are compared
    // as they are, so none of them finds an entry.
    for (const char *path : {"/fonts/", "/fonts", "/missing.js", "/APP.JS", "/fonts/../app.js", "/fonts\\ui.woff2"}) {
        EXPECT_FALSE(run(client->loadOfflineWeb(address(QString::fromLatin1(path))))) << path;
    }
    // All the requests above share one load: the table of entries is kept after the first.
    EXPECT_EQ(assets->loads, 1);
}

#ifdef WENDL_OFFLINE_WEB_SHIPPED
// The client the build zipped into the application's own assets.
TEST(OfflineWebClientTest, TheShippedClientIsServedFromTheApplicationAssets)
{
    // Uses the application's real assets instead of the fixture's archive, so this test is built
    // only when the client is shipped. It therefore checks types and that there is content, not
    // exact bytes.
    auto client = std::make_shared<OfflineWebClient>(std::make_shared<ResourceAssetBundle>());
    EXPECT_TRUE(run(client->hasOfflineWebClient()));
    std::optional<wendl::LanContent> start = run(client->loadOfflineWeb(address(QStringLiteral("/"))));
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->bytes.contains(QByteArray("<head>") + marker)) << start->bytes.constData();
    EXPECT_TRUE(start->bytes.contains("Content-Security-Policy"));
    for (const auto &[path, type] : std::vector<std::pair<const char *, const char *>>{
             {"/client.js", "application/javascript"},
             {"/client.css", "text/css"},
             {"/icon.svg", "image/svg+xml"},
             {"/l10n/locales.json", "application/json"},
             {"/l10n/en.json", "application/json"},
             {"/l10n/ar.json", "application/json"}}) {
        std::optional<wendl::LanContent> file = run(client->loadOfflineWeb(address(QString::fromLatin1(path))));
        ASSERT_TRUE(file) << path;
        EXPECT_EQ(file->contentType, QString::fromLatin1(type)) << path;
        EXPECT_FALSE(file->bytes.isEmpty()) << path;
    }
}
#endif

TEST(OfflineWebClientTest, AStartPageWithoutHeadStaysAsItIsAndOneNotUtf8Fails)
{
    // Without a head tag there is no place for the marker, so the page comes back byte for byte
    // and no error is raised.
    auto plain = std::make_shared<OfflineWebClient>(
        std::make_shared<CountingAssets>(clientArchive("<html><body>no head</body></html>")));
    EXPECT_EQ(run(plain->loadOfflineWeb(address(QStringLiteral("/"))))->bytes,
              QByteArray("<html><body>no head</body></html>"));

    // The bytes 0xff and 0xfe never occur in UTF-8. The page has to be decoded to place the
    // marker, so this is an error and not an empty answer.
    auto broken = std::make_shared<OfflineWebClient>(
        std::make_shared<CountingAssets>(clientArchive("<html><head>\xff\xfe</head></html>")));
    wendl::test::expectError<wendl::FormatError>([&] { run(broken->loadOfflineWeb(address(QStringLiteral("/")))); },
                                                 QStringLiteral("Invalid offline client start page"));
    // The other files of that archive are still served.
    EXPECT_TRUE(run(broken->loadOfflineWeb(address(QStringLiteral("/app.js")))));
}

TEST(OfflineWebClientTest, AMissingOrUnreadableArchiveIsAnEmptyTableReadOnce)
{
    // A zip keeps its directory at the end, so losing the last 30 bytes damages the part a reader
    // starts from.
    QByteArray truncated = clientArchive();
    truncated.chop(30);
    QByteArray corrupted = clientArchive();
    // A zip's local header takes 30 bytes and the name index.html 10 more, which puts the first
    // data byte at offset 40. XOR with a value other than zero always changes the byte.
    corrupted[40] = char(corrupted[40] ^ 0x5a); // inside the first entry's data
    for (const std::optional<QByteArray> &archive :
         {std::optional<QByteArray>(), std::optional<QByteArray>("not a zip"), std::optional<QByteArray>(truncated),
          std::optional<QByteArray>(corrupted)}) {
        auto assets = std::make_shared<CountingAssets>(archive);
        auto client = std::make_shared<OfflineWebClient>(assets);
        // Only the presence of the asset is asked here, so a damaged archive still counts as a
        // client; the damage shows when a file is requested.
        EXPECT_EQ(run(client->hasOfflineWebClient()), archive.has_value());
        // The corrupted archive has one bad entry, yet app.js and LICENSE are refused as well: the
        // table is taken whole or not at all.
        for (const char *path : {"/", "/app.js", "/LICENSE"}) {
            EXPECT_FALSE(run(client->loadOfflineWeb(address(QString::fromLatin1(path))))) << path;
        }
        // The failure is remembered like a success. Three requests lead to one load, even where
        // that load threw.
        EXPECT_EQ(assets->loads, 1);
    }
}

TEST(AppInvitationWebContentTest, TheInvitationHostAnswersEachPathAsTheBrowserTableSays)
{
    // With a client and without package support, so the landing page, the client path and the
    // archive's files are all there is to serve.
    Sharing s(true, false);
    // Preparing has to finish before the first request; no value means that it ended without an
    // error.
    ASSERT_EQ(s.prepare(), std::nullopt);
    ASSERT_TRUE(s.content->ready());
    EXPECT_EQ(s.content->package(), nullptr);

    std::optional<wendl::LanContent> landing = s.get(s.landingPath());
    ASSERT_TRUE(landing);
    EXPECT_EQ(landing->contentType, QStringLiteral("text/html; charset=utf-8"));

    // The start page is reached through the path that holds the invitation's token, and it carries
    // the marker there too.
    std::optional<wendl::LanContent> start = s.get(s.clientPath());
    ASSERT_TRUE(start);
    EXPECT_EQ(start->contentType, QStringLiteral("text/html; charset=utf-8"));
    EXPECT_TRUE(start->bytes.contains(QByteArray("<head>") + marker));

    struct Served {
        const char *path;
        const char *type;
    };
    // The archive's files are served from the root without a token, because the start page refers
    // to them that way, as in /app.js.
    for (const Served c : {Served{"/app.js", "application/javascript"}, Served{"/style.css", "text/css"},
                           Served{"/fonts/ui.woff2", "font/woff2"}, Served{"/a.jpg", "image/jpeg"},
                           Served{"/b.jpeg", "application/octet-stream"}, Served{"/c.JPG", "application/octet-stream"},
                           Served{"/LICENSE", "application/octet-stream"}}) {
        std::optional<wendl::LanContent> file = s.get(QString::fromLatin1(c.path));
        ASSERT_TRUE(file) << c.path;
        EXPECT_EQ(file->contentType, QString::fromLatin1(c.type)) << c.path;
    }

    // The right shape of path with a token that is not the invitation's.
    const QString other = QStringLiteral("/wendl/invite/") + QStringLiteral("x").repeated(24);
    // The pages are the difference to the normal host: /, /index.html and /other.html are answered
    // by OfflineWebClient but refused here, so the start page is reached only with the token. The
    // package path is refused because no package was prepared, and the remaining paths are
    // malformed, relative or unknown.
    for (const QString &path :
         {QStringLiteral("/"), QStringLiteral("/index.html"), QStringLiteral("/other.html"), other,
          QStringLiteral("/wendl/client/") + QStringLiteral("y").repeated(24), QStringLiteral("/wendl/app.js"),
          QStringLiteral("/wendl/discovery"), s.packagePath(), QStringLiteral("/a%pp.js"),
          QStringLiteral("/fonts\\ui.woff2"), QStringLiteral("/./app.js"), QStringLiteral("/fonts/../app.js"),
          QStringLiteral("/fonts/."), QStringLiteral("app.js"), QStringLiteral("/missing.js")}) {
        EXPECT_FALSE(s.get(path)) << path.toStdString();
    }
    // A query or a fragment, even an empty one, on the right paths.
    EXPECT_FALSE(s.get(s.landingPath(), QStringLiteral("a=1")));
    // An empty query that is present differs from none in QUrl, so the refusal must depend on its
    // presence and not on its text.
    EXPECT_FALSE(s.get(s.landingPath(), QStringLiteral("")));
    EXPECT_FALSE(s.get(s.landingPath(), std::nullopt, QStringLiteral("v=1")));
    EXPECT_FALSE(s.get(QStringLiteral("/app.js"), QStringLiteral("v=2")));
    EXPECT_FALSE(run(s.content->loadStream(address(s.packagePath()))));

    // Once the sharing ends, nothing is served.
    s.content->retire();
    // Retiring stops the answers at once, before close has run.
    EXPECT_FALSE(s.content->current());
    for (const QString &path : {s.landingPath(), s.clientPath(), QStringLiteral("/app.js")}) {
        EXPECT_FALSE(s.get(path)) << path.toStdString();
    }
    run(s.content->close());
}

TEST(AppInvitationWebContentTest, TheLiveInvitationCheckEndsTheServingAtTheNextRequest)
{
    Sharing s(true, false);
    ASSERT_EQ(s.prepare(), std::nullopt);
    EXPECT_TRUE(s.get(QStringLiteral("/app.js")));
    // The content was given a check that reads this field each time, so no call on the content is
    // needed to end the sharing.
    s.live = false;
    // This request is the one that finds the check false and retires the content, which is why
    // turning the field back on has no effect.
    EXPECT_FALSE(s.get(QStringLiteral("/app.js")));
    s.live = true; // retirement is final
    EXPECT_FALSE(s.get(s.landingPath()));
    EXPECT_FALSE(s.content->current());
}

TEST(AppInvitationWebContentTest, AStartPageWithoutTheMarkerOrNotUtf8IsNotServedByTheClientPath)
{
    // OfflineWebClient hands out such a page unchanged, but the client path insists on the marker.
    // The landing page is built separately and remains available.
    Sharing headless(true, false, clientArchive("<html><body>no head</body></html>"));
    ASSERT_EQ(headless.prepare(), std::nullopt);
    EXPECT_FALSE(headless.get(headless.clientPath()));
    EXPECT_TRUE(headless.get(headless.landingPath()));

    // The byte 0xc3 opens a sequence of two bytes and 0x28 cannot continue it, so the page is not
    // UTF-8. Preparing still succeeds, as the error comes only when the page is requested.
    Sharing broken(true, false, clientArchive("<html><head>\xc3\x28</head></html>"));
    ASSERT_EQ(broken.prepare(), std::nullopt);
    wendl::test::expectError<wendl::FormatError>([&] { broken.get(broken.clientPath()); },
                                                 QStringLiteral("Invalid offline client start page"));
}

TEST(AppInvitationWebContentTest, TheLandingPageHoldsItsPolicyAndEscapesEveryOutsideText)
{
    // A browser runs an inline script under such a policy only if the digest of its exact text is
    // listed. Changing the landing page's script, even by a space, therefore needs a new digest
    // here.
    EXPECT_EQ(AppInvitationWebContent::contentSecurityPolicy(),
              QStringLiteral("default-src 'none'; script-src 'sha256-Sf7JeGWol4lsmuQeG0xzTata9CBa8mKF5NXXshkHw5U='; "
                             "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'"));

    // The quote in the language tag would close the lang attribute and add a handler of its own if
    // it were written as it is. The last argument asks for right to left, which gives the dir
    // value below.
    AppInvitationWebCopy copy = webCopy(QStringLiteral("en\" onload=\"x"), true);
    copy.appName = QStringLiteral("W&<b>");
    Sharing s(true, false, clientArchive(), copy);
    ASSERT_EQ(s.prepare(), std::nullopt);
    const QString page = QString::fromUtf8(s.get(s.landingPath())->bytes);
    EXPECT_TRUE(page.startsWith(QStringLiteral("<!DOCTYPE html>\n<html lang=\"en&quot; onload=&quot;x\" dir=\"rtl\">")))
        << page.left(80).toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                              AppInvitationWebContent::contentSecurityPolicy() + QStringLiteral("\">")));
    EXPECT_TRUE(page.contains(QStringLiteral("<meta name=\"referrer\" content=\"no-referrer\">")));
    // The ampersand has to be escaped before the angle brackets: W&<b> becomes W&amp;&lt;b&gt;,
    // while the other order would turn the new &lt; into &amp;lt;.
    EXPECT_TRUE(page.contains(QStringLiteral("<title>W&amp;&lt;b&gt;</title>")));
    EXPECT_FALSE(page.contains(QStringLiteral("<b>")));
    // Client only: the main link and its script; the hint with its paragraph break kept.
    EXPECT_TRUE(page.contains(QStringLiteral("<a id=\"client\" href=\"") + s.clientPath() +
                              QStringLiteral("\">Open in browser</a>")));
    EXPECT_TRUE(page.contains(QStringLiteral("<p>Start chatting now.\n\nRead the code on both devices.</p>")));
    // A browser does not send the fragment to the host, so only a script in the page can carry it
    // over to the client link.
    EXPECT_TRUE(page.contains(QStringLiteral("<script>document.getElementById('client').hash = "
                                             "window.location.hash;</script>")));
    EXPECT_FALSE(page.contains(QStringLiteral("android-package")));
    // The policy also holds the word script, hence the bracket in the search. One match means that
    // none of the texts brought in a second script.
    EXPECT_EQ(page.count(QStringLiteral("<script")), 1);
}

TEST(AppInvitationWebContentTest, WithNeitherClientNorPackageTheLandingPageIsNothing)
{
    Sharing s(false, false);
    // Having nothing to share is no error in preparing; it only leaves each path without an
    // answer.
    ASSERT_EQ(s.prepare(), std::nullopt);
    EXPECT_FALSE(s.content->clientPresent());
    EXPECT_FALSE(s.get(s.landingPath()));
    EXPECT_FALSE(s.get(s.clientPath()));
    EXPECT_FALSE(s.get(QStringLiteral("/app.js")));
}

TEST(AppInvitationWebContentTest, APackageNeedsItsTexts)
{
    platform::InProcessPlatformChannels channels;
    // Registers the native side on the channel, so it must exist before the reader prepares the
    // package.
    NativeUtils native(channels, QByteArray(100, 'p'));
    std::shared_ptr<InstalledAppPackage> reader = InstalledAppPackage::create(&channels, true, [] { return true; });
    std::shared_ptr<AppSharingPackage> package = run(reader->prepare());
    ASSERT_TRUE(package);
    auto invitation = std::make_shared<wendl::test::FakeAppInvitation>();
    // webCopy leaves the package texts unset. With a package at hand the page would have no labels
    // for it, so creation refuses the pair instead of leaving the block out.
    wendl::test::expectError<wendl::ArgumentError>(
        [&] { AppInvitationWebContent::create(package, true, webCopy(), [] { return true; }, invitation, {}); },
        QStringLiteral("Localized package details required"));
    run(reader->close());
}

TEST(AppInvitationWebContentTest, PackageOnlyShowsTheBlockWithoutClientLinkOrScript)
{
    Sharing s(false, true);
    // Constructed before prepare, which opens the package through this handler; the file's 40000
    // bytes return as the stream's length below.
    NativeUtils native(s.channels, QByteArray(40000, 'p'));
    // Only the version name is replaced. Length and digests still describe the bytes, so the
    // package passes its checks and the hostile name reaches the page.
    QVariantMap fields = native.metadata();
    fields.insert(QStringLiteral("versionName"), QStringLiteral("<b>x</b>"));
    native.openAnswer = fields;
    ASSERT_EQ(s.prepare(), std::nullopt);
    ASSERT_TRUE(s.content->package());
    const QString page = QString::fromUtf8(s.get(s.landingPath())->bytes);
    EXPECT_TRUE(page.contains(QStringLiteral("<a id=\"android-package\" href=\"") + s.packagePath() +
                              QStringLiteral("\" download=\"Wendloper.apk\" aria-describedby=\"android-package-hint\">"
                                             "Download for Android</a>")));
    EXPECT_TRUE(page.contains(QStringLiteral("<p id=\"android-package-hint\">Compare the fingerprints.</p>")));
    // The version code follows the name in brackets, 240 from the fixture's metadata.
    EXPECT_TRUE(page.contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt; (240)")));
    EXPECT_FALSE(page.contains(QStringLiteral("<b>x")));
    EXPECT_TRUE(
        page.contains(QStringLiteral("<code dir=\"ltr\">") + native.metadata()[QStringLiteral("sha256")].toString()));
    // The certificate's digest is 32 bytes, shown as 64 hexadecimal digits.
    EXPECT_TRUE(page.contains(QStringLiteral("<code dir=\"ltr\">") + QStringLiteral("ab").repeated(32)));
    EXPECT_FALSE(page.contains(QStringLiteral("id=\"client\"")));
    // The script exists only to fill in the client link, so a page without that link has none.
    EXPECT_FALSE(page.contains(QStringLiteral("<script")));

    std::optional<wendl::LanStreamContent> stream = run(s.content->loadStream(address(s.packagePath())));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->length, 40000);
    // The whole address has to match, not just its path: a query, a slash at the end, another
    // page's path, and the right path with a scheme and host are each refused.
    for (const QUrl &uri :
         {address(s.packagePath(), QStringLiteral("x")), address(s.packagePath() + u'/'), address(s.landingPath()),
          QUrl(QStringLiteral("http://127.0.0.2:5000") + s.packagePath())}) {
        EXPECT_FALSE(run(s.content->loadStream(uri))) << uri.toString().toStdString();
    }
    run(s.content->close());
}

TEST(AppInvitationWebContentTest, WithClientAndPackageTheClientLinkIsSecondary)
{
    Sharing s(true, true);
    NativeUtils native(s.channels, QByteArray(20, 'p'));
    ASSERT_EQ(s.prepare(), std::nullopt);
    const QString page = QString::fromUtf8(s.get(s.landingPath())->bytes);
    // With a package on offer its download comes first, and the client link is marked as the
    // lesser choice.
    EXPECT_TRUE(page.contains(QStringLiteral("<a id=\"client\" class=\"secondary\" href=\"")));
    EXPECT_LT(page.indexOf(QStringLiteral("android-package")), page.indexOf(QStringLiteral("id=\"client\"")));
    // Once the package is withdrawn the page loses its block, and the client link is the main one.
    s.content->package()->retire();
    // The page is put together for each request, so the withdrawal shows without preparing again.
    const QString after = QString::fromUtf8(s.get(s.landingPath())->bytes);
    EXPECT_FALSE(after.contains(QStringLiteral("android-package")));
    EXPECT_TRUE(after.contains(QStringLiteral("<a id=\"client\" href=\"")));
    // The content itself is still current; it is the package that no longer gives out a stream.
    EXPECT_FALSE(run(s.content->loadStream(address(s.packagePath()))));
    run(s.content->close());
}

TEST(AppSharingPackageCopyTest, TheTextsComeFromTheCatalogueWithTheSizeOfThePackage)
{
    platform::InProcessPlatformChannels channels;
    NativeUtils native(channels, QByteArray(40000, 'p'));
    std::shared_ptr<InstalledAppPackage> reader = InstalledAppPackage::create(&channels, true, [] { return true; });
    std::shared_ptr<AppSharingPackage> package = run(reader->prepare());
    ASSERT_TRUE(package);
    // The expected labels are the English ones, so the catalogue is chosen by name and does not
    // depend on the machine's language.
    std::shared_ptr<const AppLocalizations> english = lookupAppLocalizations(u"en");
    const AppSharingPackageCopy copy = appSharingPackageCopy(*english, *package);
    EXPECT_EQ(copy.downloadLabel, QStringLiteral("Download for Android"));
    EXPECT_EQ(copy.detailsTitle, QStringLiteral("Application details"));
    EXPECT_EQ(copy.versionLabel, english->version());
    // The size must come from the package's own length and go through the same label function as
    // attachments.
    EXPECT_EQ(copy.size, attachmentSizeLabel(40000, *english));
    EXPECT_EQ(copy.checksumLabel, QStringLiteral("File SHA-256"));
    EXPECT_EQ(copy.certificateLabel, QStringLiteral("Certificate SHA-256"));
    // Only a fragment with its typographic quotes is compared, so the rest of the hint may be
    // reworded.
    EXPECT_TRUE(copy.downloadHint.contains(QStringLiteral("“Keep”")));
    EXPECT_TRUE(copy.trustHint.contains(QStringLiteral("person’s")));
    run(reader->close());
}

} // namespace
