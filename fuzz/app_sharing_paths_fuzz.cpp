// Request targets ("path?query") through the invitation's web answers and the offline client:
// nothing crashes, only the landing and client paths ever answer HTML on the invitation host,
// only the package path streams, and an address that fails the checks gets nothing.
#include "core/errors.h"
#include "fuzz_application.h"
#include "lan/app_invitation.h"
#include "platform/app_sharing_content.h"
#include "platform/asset_bundle.h"
#include "platform/offline_web_native.h"

#include "support/async_test_support.h"
#include "support/zip_archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Splits each input at its first question mark into path and query and puts that address to an
// AppSharingContent and an OfflineWebClient, both held by Site. Site builds them over two stubs:
// ArchiveAssets supplies the client's archive, and AlwaysInvitation is the invitation the content
// is prepared with. refusedAddress() judges the same address independently, and an answer that
// contradicts it aborts the run.
class ArchiveAssets final : public wendloper::AssetBundle {
public:
    QCoro::Task<QByteArray> load(QString) override { co_return archive; }
    bool exists(const QString &) const override { return true; }
    // The entries differ in shape on purpose: a second HTML page, a name with a space, a directory
    // without data and a file without an extension.
    QByteArray archive = wendl::test::zipArchive({
        {QStringLiteral("index.html"), "<html><head></head><body></body></html>"},
        {QStringLiteral("other.html"), "<html></html>"},
        {QStringLiteral("app.js"), "1"},
        {QStringLiteral("a b/c.css"), "2"},
        {QStringLiteral("d/"), {}},
        {QStringLiteral("LICENSE"), "3"},
    });
};

// No call changes this invitation: claim() hands out null and retire() does nothing, so one input
// cannot spoil it for the next.
class AlwaysInvitation final : public wendl::AppInvitation {
public:
    // Must stay equal to the token in LLVMFuzzerTestOneInput, which builds the two permitted HTML
    // paths from it.
    QString token() const override { return QStringLiteral("abcdefghijklmnopqrstuvwx"); }
    bool live() const override { return true; }
    bool claimed() const override { return false; }
    std::shared_ptr<wendl::AppInvitationClaim> claim(const wendl::SecureSession &, const QString &) override
    {
        return nullptr;
    }
    void retire() override {}
    std::shared_ptr<wendl::AppInvitationQr> qrAt(const QUrl &) const override { return nullptr; }
};

struct Site {
    Site()
    {
        // Comes first because the content below takes this client's loader.
        client = std::make_shared<wendloper::OfflineWebClient>(std::make_shared<ArchiveAssets>());
        content = wendloper::AppSharingContent::create(
            wendloper::AppInvitationWebCopy{QStringLiteral("en"), QStringLiteral("Wendloper"), QStringLiteral("Open"),
                                            QStringLiteral("Hint"), false, std::nullopt},
            [](const wendloper::AppSharingPackage &) { return wendloper::AppSharingPackageCopy{}; }, client->loader(),
            true,
            [](std::function<bool()> liveness) {
                return wendloper::InstalledAppPackage::create(nullptr, false, std::move(liveness));
            });
        wendl::test::run(content->prepare(std::make_shared<AlwaysInvitation>(), [] { return true; }));
    }
    std::shared_ptr<wendloper::OfflineWebClient> client;
    std::shared_ptr<wendloper::AppSharingContent> content;
};

// Dots count only as whole segments: "/a/../b" splits into "", "a", ".." and "b" and is refused,
// while "/a..b" passes.
bool refusedAddress(const QString &path, bool query)
{
    if (query || !path.startsWith(u'/') || path.contains(u'%') || path.contains(u'\\')) {
        return true;
    }
    for (QStringView segment : QStringView(path).split(u'/')) {
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Site &site = wendl::fuzz::processSite<Site>("app_sharing_paths_fuzz");
    const QString target = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    // Only the first mark splits: "/a?b?c" gives path "/a" and query "b?c".
    const qsizetype mark = target.indexOf(u'?');
    QUrl uri;
    // setPath() takes its text as already decoded, so "%2e" in the input stays three characters
    // and refusedAddress() sees the percent sign.
    uri.setPath(mark < 0 ? target : target.left(mark));
    if (mark >= 0) {
        uri.setQuery(target.mid(mark + 1));
    }
    const QString path = uri.path();
    const bool refused = refusedAddress(path, uri.hasQuery());
    const QString token = QStringLiteral("abcdefghijklmnopqrstuvwx");

    std::optional<wendl::LanContent> answer = wendl::test::run(site.content->load(uri));
    // Holds in one direction only: an address that passes the checks may still go unanswered.
    if (answer && refused) {
        std::abort();
    }
    if (answer && answer->contentType.startsWith(QLatin1String("text/html")) &&
        path != QStringLiteral("/wendl/invite/") + token && path != QStringLiteral("/wendl/client/") + token) {
        std::abort();
    }
    // The desktop build has no package, so nothing ever streams.
    if (wendl::test::run(site.content->loadStream(uri))) {
        std::abort();
    }
    try {
        std::optional<wendl::LanContent> file = wendl::test::run(site.client->loadOfflineWeb(uri));
        // Narrower than refusedAddress(): here a query, a percent sign or a "." segment does not
        // rule out a file.
        if (file && (path.split(u'/').contains(QStringLiteral("..")) || path.contains(u'\\'))) {
            std::abort();
        }
    } catch (const wendl::FormatError &) {
        // only for a start page that is not UTF-8, which this archive does not hold
        std::abort();
    }
    return 0;
}
