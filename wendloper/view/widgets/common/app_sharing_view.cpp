/*
 * Turns a shared package and the catalogue into the texts a screen or web page shows, and sizes
 * the QR view to the space around it. The text functions keep no state. The view looks up its
 * enclosing viewport, or else its window, whenever it is moved in the item tree, listens to that
 * one source and recomputes its implicit height on each signal from it.
 */
#include "view/widgets/common/app_sharing_view.h"

#include "l10n/generated/app_localizations.h"
#include "platform/app_sharing_package.h"
#include "service/attachments/attachment_names.h"
#include "view/widgets/common/finding_page_scaffold.h"

#include <QQuickWindow>

#include <algorithm>

namespace wendloper {

AppSharingPackageCopy appSharingPackageCopy(const AppLocalizations &texts, const AppSharingPackage &package)
{
    return AppSharingPackageCopy{
        .downloadLabel = texts.appShareDownloadAndroid(),
        .downloadHint = texts.appShareInsecureDownloadHint(),
        .detailsTitle = texts.appShareDetails(),
        .versionLabel = texts.version(),
        .sizeLabel = texts.appShareSize(),
        .size = attachmentSizeLabel(package.length(), texts),
        .checksumLabel = texts.appShareChecksum(),
        .certificateLabel = texts.appShareCertificate(),
        .trustHint = texts.appShareTrustHint(),
    };
}

QVariantMap appSharingPackageDetails(const AppLocalizations &texts, AppSharingPackage &package)
{
    // Checked before anything is read from the package, so a package that is no longer current
    // yields an empty map instead of old values.
    if (!package.current()) {
        return {};
    }
    const AppSharingPackageCopy copy = appSharingPackageCopy(texts, package);
    const auto detail = [](const QString &label, const QString &value, bool leftToRight) {
        return QVariantMap{{QStringLiteral("label"), label},
                           {QStringLiteral("value"), value},
                           {QStringLiteral("leftToRight"), leftToRight}};
    };
    // A version name "1.2" with code 7 reads "1.2 (7)". It and the two hex digests are marked left
    // to right; the size is localized text and is not.
    const QVariantList details{
        detail(copy.versionLabel,
               package.versionName() + QStringLiteral(" (") + QString::number(package.versionCode()) +
                   QStringLiteral(")"),
               true),
        detail(copy.sizeLabel, copy.size, false),
        detail(copy.checksumLabel, package.sha256Hex(), true),
        detail(copy.certificateLabel, package.certificateSha256Hex(), true),
    };
    return QVariantMap{{QStringLiteral("title"), copy.detailsTitle},
                       {QStringLiteral("details"), details},
                       {QStringLiteral("trustHint"), copy.trustHint}};
}

qreal appSharingQrHeight(qreal available)
{
    // 200 gives 168, 400 gives 368 and is cut to 320, and 20 gives -12 and is raised to 0.
    return std::clamp<qreal>(available - 32, 0, 320);
}

AppSharingQrView::AppSharingQrView(QQuickItem *parent) : QQuickItem(parent) {}

void AppSharingQrView::componentComplete()
{
    QQuickItem::componentComplete();
    follow();
}

void AppSharingQrView::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    // A new parent can put the item inside another viewport, and a new scene changes the window
    // used as fallback.
    if (change == ItemParentHasChanged || change == ItemSceneChange) {
        follow();
    }
}

void AppSharingQrView::follow()
{
    QObject *source = FindingPageScaffold::viewportItemOf(this);
    if (!source) {
        source = window();
    }
    // The old connection is cut before the new one is made, so a source the item has left no
    // longer resizes it. An unchanged source keeps its connection, which avoids duplicates.
    if (source != source_) {
        QObject::disconnect(sourceChanged_);
        source_ = source;
        if (auto *viewport = qobject_cast<FindingViewport *>(source)) {
            sourceChanged_ = connect(viewport, &FindingViewport::viewportChanged, this, &AppSharingQrView::resize);
        } else if (auto *shown = qobject_cast<QQuickWindow *>(source)) {
            sourceChanged_ = connect(shown, &QWindow::heightChanged, this, &AppSharingQrView::resize);
        }
    }
    resize();
}

void AppSharingQrView::resize()
{
    // With neither viewport nor window this stays 0, which gives an implicit height of 0.
    qreal available = 0;
    if (const std::optional<QSizeF> viewport = FindingPageScaffold::viewportOf(this)) {
        available = viewport->height();
    } else if (const QQuickWindow *shown = window()) {
        available = shown->height();
    }
    setImplicitHeight(appSharingQrHeight(available));
}

} // namespace wendloper

namespace wendloper {

AppInvitationWebCopy appInvitationWebCopy(const AppLocalizations &texts, QString languageTag, bool rightToLeft)
{
    return AppInvitationWebCopy{
        .languageTag = std::move(languageTag),
        .appName = QStringLiteral("Wendloper"),
        .openLabel = texts.appInviteOpenBrowser(),
        .browserHint = texts.appShareBrowserHint() + QStringLiteral("\n\n") + texts.inPersonCompareHint(),
        .rightToLeft = rightToLeft,
        .packageCopy = std::nullopt,
    };
}

} // namespace wendloper
