/*
 * Answers web requests for an invitation's landing page, the browser client and the Android
 * package while the sharing is current. create checks its arguments and takes the token that
 * becomes part of the landing, client and package paths. load returns whole pages and client
 * files, whereas loadStream returns only the package, chunk by chunk, through SharingSource. Other
 * requests get no content. Because sharing can end while a load is suspended, currency is tested
 * both before the work and again before a result is handed out.
 */
#include "platform/app_invitation_web_content.h"

#include "core/errors.h"
#include "crypto/crypto.h"
#include "lan/app_invitation.h"

namespace wendloper {

namespace {

// For text inside element content and attribute values alike.
QString escaped(const QString &text)
{
    // Each character is replaced in a single pass, so the ampersand of an inserted entity is not
    // escaped again. Single quotes pass through unchanged, so attribute values must be written in
    // double quotes.
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += QLatin1String("&amp;");
            break;
        case u'<':
            out += QLatin1String("&lt;");
            break;
        case u'>':
            out += QLatin1String("&gt;");
            break;
        case u'"':
            out += QLatin1String("&quot;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One centred column; links are full-width buttons; a dark scheme when the browser prefers it.
constexpr char landingStyle[] = R"css(
:root { color-scheme: light dark; }
body { margin: 0 auto; max-width: 40rem; padding: 1.5rem 1rem 3rem; box-sizing: border-box;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif; font-size: 1rem;
  line-height: 1.5; color: #17212f; background: #f7f8fa; }
h1 { font-size: 1.75rem; margin: 1rem 0 1.5rem; }
a { display: flex; align-items: center; justify-content: center; box-sizing: border-box; width: 100%;
  min-height: 3rem; margin: 1rem 0 0.5rem; padding: 0.75rem 1rem; border: 2px solid #1d4ed8;
  border-radius: 0.75rem; background: #1d4ed8; color: #ffffff; font-weight: 600; text-align: center;
  text-decoration: none; }
a.secondary { background: transparent; color: #1d4ed8; }
a:focus-visible, summary:focus-visible { outline: 3px solid #1d4ed8; outline-offset: 3px; }
details { margin: 1rem 0; }
summary { cursor: pointer; padding: 0.5rem 0; font-weight: 600; }
dt { font-weight: 600; margin-top: 0.5rem; }
dd { margin: 0; }
code, .ltr { unicode-bidi: isolate; }
code { display: inline-block; max-width: 100%; overflow-wrap: anywhere; word-break: break-all;
  font-family: ui-monospace, "Cascadia Mono", "DejaVu Sans Mono", monospace; font-size: 0.875rem; }
@media (prefers-color-scheme: dark) {
  body { color: #e2e8f0; background: #101720; }
  a { background: #9cc5ff; border-color: #9cc5ff; color: #101720; }
  a.secondary { background: transparent; color: #9cc5ff; }
  a:focus-visible, summary:focus-visible { outline-color: #9cc5ff; }
}
)css";

} // namespace

AppInvitationWebContent::AppInvitationWebContent(std::shared_ptr<AppSharingPackage> package, bool clientPresent,
                                                 AppInvitationWebCopy copy, std::function<bool()> liveness,
                                                 QString token, OfflineWebLoader clientLoader)
    : package_(std::move(package)), clientPresent_(clientPresent), copy_(std::move(copy)),
      liveness_(std::move(liveness)), token_(std::move(token)), clientLoader_(std::move(clientLoader))
{
}

std::shared_ptr<AppInvitationWebContent>
AppInvitationWebContent::create(std::shared_ptr<AppSharingPackage> package, bool clientPresent,
                                AppInvitationWebCopy copy, std::function<bool()> liveness,
                                std::shared_ptr<wendl::AppInvitation> invitation, OfflineWebLoader clientLoader)
{
    if (!invitation) {
        wendl::raise<wendl::ArgumentError>("Invitation required");
    }
    // A package needs its texts for the landing page to describe it. A null package is accepted
    // and leaves the browser client as the only offer.
    if (package && !copy.packageCopy) {
        wendl::raise<wendl::ArgumentError>("Localized package details required");
    }
    // The object must be owned by a shared_ptr, since load and loadStream call shared_from_this.
    // It stores the invitation's token, not the invitation.
    return std::shared_ptr<AppInvitationWebContent>(
        new AppInvitationWebContent(std::move(package), clientPresent, std::move(copy), std::move(liveness),
                                    invitation->token(), std::move(clientLoader)));
}

QString AppInvitationWebContent::landingPath() const
{
    return QStringLiteral("/wendl/invite/") + token_;
}

QString AppInvitationWebContent::clientPath() const
{
    return QStringLiteral("/wendl/client/") + token_;
}

QString AppInvitationWebContent::packagePath() const
{
    return QStringLiteral("/wendl/app/") + token_ + QStringLiteral("/android.apk");
}

bool AppInvitationWebContent::validUri(const QUrl &uri)
{
    if (uri.hasQuery() || uri.hasFragment()) {
        return false;
    }
    // path() returns the decoded path, so "%2e%2e" arrives as ".." and is caught by the segment
    // check. A percent sign still present here was itself encoded, as in "%252e", and is refused
    // so that a second decoding cannot yield a different path.
    const QString path = uri.path();
    if (!path.startsWith(u'/') || path.contains(u'%') || path.contains(u'\\')) {
        return false;
    }
    // Whole segments are compared: "/a/../b" is refused, while "/a..b" passes.
    for (QStringView segment : QStringView(path).split(u'/')) {
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) {
            return false;
        }
    }
    return true;
}

QString AppInvitationWebContent::contentSecurityPolicy()
{
    // The browser runs the inline script only if its bytes match this hash, so landing must write
    // landingScript with nothing added, not even a line break. Styles are allowed inline, and
    // whatever the policy does not list falls under 'none'.
    const QByteArray hash = wendl::crypto::sha256(QByteArrayView(landingScript));
    return QStringLiteral("default-src 'none'; script-src 'sha256-") + QString::fromLatin1(hash.toBase64()) +
           QStringLiteral("'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'");
}

QCoro::Task<std::optional<wendl::LanContent>> AppInvitationWebContent::load(QUrl uri)
{
    // Keeps this object alive while the coroutine is suspended in the client loader.
    std::shared_ptr<AppInvitationWebContent> self = shared_from_this();
    if (!current() || !validUri(uri)) {
        co_return std::nullopt;
    }
    const QString path = uri.path();
    if (path == landingPath()) {
        std::optional<wendl::LanContent> page = landing();
        co_return (page && current()) ? page : std::nullopt;
    }
    if (path == clientPath()) {
        if (!clientPresent_ || !clientLoader_) {
            co_return std::nullopt;
        }
        // The loader is asked for its start page at "/", not for the token path that the browser
        // requested.
        QUrl start;
        start.setPath(QStringLiteral("/"));
        std::optional<wendl::LanContent> page = co_await clientLoader_(start);
        // A loaded page is still dropped if the sharing ended meanwhile, if it is not HTML, or if
        // it lacks the local host marker.
        if (!current() || !page || !page->contentType.startsWith(QLatin1String("text/html")) ||
            !QString::fromUtf8(page->bytes).contains(QLatin1String(OfflineWebClient::localHostMarker))) {
            co_return std::nullopt;
        }
        co_return page;
    }
    // The start page is reachable only through the token path, so its plain names are refused.
    // Anything else under "/wendl/", such as a path with a wrong token, stops here instead of
    // reaching the loader.
    if (path == QLatin1String("/") || path == QLatin1String("/index.html") ||
        path.startsWith(QLatin1String("/wendl/")) || !clientLoader_) {
        co_return std::nullopt;
    }
    std::optional<wendl::LanContent> file = co_await clientLoader_(uri);
    // The archive's HTML files are pages, and only the start page is one, through its path.
    if (!current() || !file || file->contentType.startsWith(QLatin1String("text/html"))) {
        co_return std::nullopt;
    }
    co_return file;
}

namespace {

// Passes the package's chunks on while the web content stays current.
class SharingSource final : public wendl::LanByteSource {
public:
    // The content is held weakly so that an unfinished download does not prolong its life.
    SharingSource(std::weak_ptr<AppInvitationWebContent> content, std::unique_ptr<wendl::LanByteSource> inner)
        : content_(std::move(content)), inner_(std::move(inner))
    {
    }

    QCoro::Task<std::optional<QByteArray>> next() override
    {
        // A copy in the coroutine frame lets the checks after the read work without touching this
        // object's members.
        std::weak_ptr<AppInvitationWebContent> content = content_;
        check(content);
        std::optional<QByteArray> chunk;
        try {
            chunk = co_await inner_->next();
        } catch (...) {
            // A read that failed because the sharing ended (its reader retired with it) says so.
            check(content);
            // The sharing is still current, so the reader's own error goes on unchanged.
            throw;
        }
        // A chunk whose read finished after the sharing ended is discarded.
        check(content);
        co_return chunk;
    }

    void cancel() override { inner_->cancel(); }

    // Static because the opener in loadStream needs the same test before a source exists. An
    // expired pointer and content that is no longer current raise the same error.
    static void check(const std::weak_ptr<AppInvitationWebContent> &content)
    {
        std::shared_ptr<AppInvitationWebContent> held = content.lock();
        if (!held || !held->current()) {
            wendl::raise<wendl::StateError>("Local sharing ended");
        }
    }

private:
    std::weak_ptr<AppInvitationWebContent> content_;
    std::unique_ptr<wendl::LanByteSource> inner_;
};

} // namespace

QCoro::Task<std::optional<wendl::LanStreamContent>> AppInvitationWebContent::loadStream(QUrl uri)
{
    std::shared_ptr<AppInvitationWebContent> self = shared_from_this();
    // Unlike load, this accepts only a bare path: a scheme or an authority is refused even if the
    // path matches.
    if (!current() || !uri.scheme().isEmpty() || !uri.authority().isEmpty() || !validUri(uri) ||
        uri.path() != packagePath() || !package_) {
        co_return std::nullopt;
    }
    std::optional<wendl::LanStreamContent> content = package_->content();
    if (!content || !current()) {
        co_return std::nullopt;
    }
    // The opener may be kept and called later, so it captures a weak pointer and does not keep the
    // content alive.
    std::weak_ptr<AppInvitationWebContent> weak = self;
    co_return wendl::LanStreamContent(content->length, [weak, open = content->open]() {
        // Checked before open(), so that a sharing that has ended raises StateError without
        // opening the package.
        SharingSource::check(weak);
        return std::unique_ptr<wendl::LanByteSource>(std::make_unique<SharingSource>(weak, open()));
    });
}

std::optional<wendl::LanContent> AppInvitationWebContent::landing()
{
    // Decided once, so that the download block and the look of the client link agree even if the
    // package stops being current while the page is built.
    const bool packageBlock = package_ && copy_.packageCopy && package_->current();
    if (!clientPresent_ && !packageBlock) {
        return std::nullopt;
    }
    QString page;
    page += QStringLiteral("<!DOCTYPE html>\n<html lang=\"") + escaped(copy_.languageTag) +
            QStringLiteral("\" dir=\"") + (copy_.rightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr")) +
            QStringLiteral("\">\n<head>\n");
    page += QStringLiteral("<meta charset=\"utf-8\">\n");
    page += QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
    page += QStringLiteral("<meta name=\"referrer\" content=\"no-referrer\">\n");
    // A policy given in a meta element governs only what follows it, so it must precede the style
    // and the script.
    page += QStringLiteral("<meta http-equiv=\"Content-Security-Policy\" content=\"") + contentSecurityPolicy() +
            QStringLiteral("\">\n");
    page += QStringLiteral("<title>") + escaped(copy_.appName) + QStringLiteral("</title>\n");
    page += QStringLiteral("<style>") + QString::fromLatin1(landingStyle) + QStringLiteral("</style>\n");
    page += QStringLiteral("</head>\n<body>\n<h1>") + escaped(copy_.appName) + QStringLiteral("</h1>\n");
    if (packageBlock) {
        const AppSharingPackageCopy &texts = *copy_.packageCopy;
        page += QStringLiteral("<a id=\"android-package\" href=\"") + packagePath() +
                QStringLiteral("\" download=\"Wendloper.apk\" aria-describedby=\"android-package-hint\">") +
                escaped(texts.downloadLabel) + QStringLiteral("</a>\n");
        page +=
            QStringLiteral("<p id=\"android-package-hint\">") + escaped(texts.downloadHint) + QStringLiteral("</p>\n");
        page +=
            QStringLiteral("<details>\n<summary>") + escaped(texts.detailsTitle) + QStringLiteral("</summary>\n<dl>\n");
        // Isolated as left-to-right so that a right-to-left page does not reorder a version such
        // as "1.4.0 (140)".
        page += QStringLiteral("<dt>") + escaped(texts.versionLabel) +
                QStringLiteral("</dt><dd><span class=\"ltr\" dir=\"ltr\">") + escaped(package_->versionName()) +
                QStringLiteral(" (") + QString::number(package_->versionCode()) + QStringLiteral(")</span></dd>\n");
        page += QStringLiteral("<dt>") + escaped(texts.sizeLabel) + QStringLiteral("</dt><dd>") + escaped(texts.size) +
                QStringLiteral("</dd>\n");
        page += QStringLiteral("<dt>") + escaped(texts.checksumLabel) + QStringLiteral("</dt><dd><code dir=\"ltr\">") +
                package_->sha256Hex() + QStringLiteral("</code></dd>\n");
        page += QStringLiteral("<dt>") + escaped(texts.certificateLabel) +
                QStringLiteral("</dt><dd><code dir=\"ltr\">") + package_->certificateSha256Hex() +
                QStringLiteral("</code></dd>\n");
        page += QStringLiteral("</dl>\n<p>") + escaped(texts.trustHint) + QStringLiteral("</p>\n</details>\n");
    }
    if (clientPresent_) {
        // Next to a package link the client link is drawn outlined as the second choice; alone it
        // keeps the filled button style.
        page += QStringLiteral("<a id=\"client\"") +
                (packageBlock ? QStringLiteral(" class=\"secondary\"") : QString()) + QStringLiteral(" href=\"") +
                clientPath() + QStringLiteral("\">") + escaped(copy_.openLabel) + QStringLiteral("</a>\n");
    }
    page += QStringLiteral("<p>") + escaped(copy_.browserHint) + QStringLiteral("</p>\n");
    if (clientPresent_) {
        // Latin-1 decoding followed by toUtf8 returns the same bytes only for ASCII, so the script
        // must stay ASCII to match the hash in the policy.
        page += QStringLiteral("<script>") + QString::fromLatin1(landingScript) + QStringLiteral("</script>\n");
    }
    page += QStringLiteral("</body>\n</html>\n");
    return wendl::LanContent{page.toUtf8(), QStringLiteral("text/html; charset=utf-8")};
}

} // namespace wendloper
