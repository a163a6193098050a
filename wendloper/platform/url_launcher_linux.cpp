// The freedesktop.org way: xdg-mime names the desktop entry registered for the scheme, xdg-open
// starts it. Both are started with an argument list, never through a shell.

#include "platform/url_launcher_native.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace wendloper::native {
namespace {

constexpr int kQueryLimitMs = 10'000;

} // namespace

bool schemeHasHandler(const std::u16string &scheme)
{
    QProcess query;
    query.setProgram(QStringLiteral("xdg-mime"));
    query.setArguments({QStringLiteral("query"), QStringLiteral("default"),
                        QStringLiteral("x-scheme-handler/") + QString::fromStdU16String(scheme)});
    query.setStandardInputFile(QProcess::nullDevice());
    query.start();
    if (!query.waitForStarted(kQueryLimitMs) || !query.waitForFinished(kQueryLimitMs)) {
        query.kill();
        query.waitForFinished(kQueryLimitMs);
        return false;
    }
    if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) {
        return false;
    }
    return !QString::fromLocal8Bit(query.readAllStandardOutput()).trimmed().isEmpty();
}

bool openUrl(const std::u16string &url)
{
    // xdg-open waits for the program it starts on some desktops; it is left to run on its own.
    QProcess opener;
    opener.setProgram(QStringLiteral("xdg-open"));
    opener.setArguments({QString::fromStdU16String(url)});
    opener.setStandardInputFile(QProcess::nullDevice());
    opener.setStandardOutputFile(QProcess::nullDevice());
    opener.setStandardErrorFile(QProcess::nullDevice());
    return opener.startDetached();
}

} // namespace wendloper::native
