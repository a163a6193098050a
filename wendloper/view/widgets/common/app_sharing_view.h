#pragma once

// The pieces with which a user hands the application to a nearby person: the QR view sized to
// its page, the shared package's details, and the localized texts about a package. The settings
// entry, the details' rows and the QR's drawing are QML (AppSharingEntry, AppSharingPackageDetails,
// PortableQrView).

#include "platform/app_invitation_web_content.h"

#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace wendloper {

class AppLocalizations;
class AppSharingPackage;

// The package's texts in the catalogue's language, its size written as attachments show sizes.
AppSharingPackageCopy appSharingPackageCopy(const AppLocalizations &texts, const AppSharingPackage &package);

// What the package details show: {title, details: [{label, value, leftToRight}], trustHint}, asked
// afresh on every build; empty (nothing shown) once the package is no longer current.
QVariantMap appSharingPackageDetails(const AppLocalizations &texts, AppSharingPackage &package);

// The QR view's height for the height it may fill: 32 less, from 0 to 320.
qreal appSharingQrHeight(qreal available);

// A QR code sized to the page: its implicit height follows the enclosing finding page's viewport,
// or the window outside such a page. The symbol is drawn by the PortableQrView placed inside it.
class AppSharingQrView : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit AppSharingQrView(QQuickItem *parent = nullptr);

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    void componentComplete() override;

private:
    void follow();
    void resize();

    QPointer<QObject> source_;
    QMetaObject::Connection sourceChanged_;
};

} // namespace wendloper

namespace wendloper {

// The web pages' texts in the screen's language, without package texts.
AppInvitationWebCopy appInvitationWebCopy(const AppLocalizations &texts, QString languageTag, bool rightToLeft);

} // namespace wendloper
