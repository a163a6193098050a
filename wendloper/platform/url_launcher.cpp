/*
 * Puts the blocking system calls on the Qt Concurrent pool and hands their result back to the
 * awaiting coroutine. Launching repeats the support check first, so an invalid URL or scheme
 * yields false without reaching the native layer.
 */
#include "platform/url_launcher.h"

#include "platform/url_launcher_native.h"

#include <QFuture>
#include <QRegularExpression>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>

namespace wendloper {
namespace {

class SystemUrlLauncher final : public UrlLauncher {
public:
    QCoro::Task<bool> canLaunch(QUrl url) override
    {
        const QString scheme = url.scheme();
        if (!url.isValid() || !isPlainScheme(scheme)) {
            co_return false;
        }
        QFuture<bool> work = QtConcurrent::run([scheme = scheme.toLower().toStdU16String()] {
            return native::schemeHasHandler(scheme);
        });
        co_return co_await std::move(work);
    }

    QCoro::Task<bool> launch(QUrl url) override
    {
        const bool handled = co_await canLaunch(url);
        if (!handled) {
            co_return false;
        }
        // The worker gets its own UTF-16 copy in fully encoded form: a space in the path arrives
        // as "%20".
        QFuture<bool> work = QtConcurrent::run([encoded = url.toString(QUrl::FullyEncoded).toStdU16String()] {
            return native::openUrl(encoded);
        });
        co_return co_await std::move(work);
    }
};

} // namespace

bool isPlainScheme(const QString &scheme)
{
    // Built once, on the first call, and reused.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*$"));
    return plain.match(scheme).hasMatch();
}

std::unique_ptr<UrlLauncher> createSystemUrlLauncher()
{
    return std::make_unique<SystemUrlLauncher>();
}

} // namespace wendloper
