/*
 * Opens the two contact pages from QML in the application's resources. Each open function hands
 * AppUi a builder, and the QML is loaded only when that builder is called with a parent.
 */
#include "view/pages/contacts/contacts_route.h"

#include "view/pages/root/pages_log.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

namespace wendloper {

namespace {

PageBuilder pageBuilder(QString url)
{
    return [url](QObject *parent) -> QObject * {
        QQmlEngine *engine = qmlEngine(parent);
        if (!engine) {
            qCWarning(lcPages) << "A contacts page needs a QML parent";
            return nullptr;
        }
        QQmlComponent component(engine, QUrl(url));
        // Resource URLs load synchronously, so readiness can be tested right away. The page is
        // created in the parent's context and can use the names visible there.
        QObject *page = component.isReady() ? component.create(qmlContext(parent)) : nullptr;
        if (!page) {
            qCWarning(lcPages).noquote() << "A contacts page failed to load:" << component.errorString();
            return nullptr;
        }
        // The created page belongs to the caller, so the parent takes it over here and deletes it
        // with itself.
        page->setParent(parent);
        return page;
    };
}

} // namespace

PageBuilder trustedDevicesPageBuilder()
{
    return pageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/contacts/TrustedDevicesPage.qml"));
}

PageBuilder blockedUsersPageBuilder()
{
    return pageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/contacts/BlockedUsersPage.qml"));
}

wendl::Future<QVariant> openTrustedDevices(AppUi &ui)
{
    return ui.open(trustedDevicesPageBuilder());
}

wendl::Future<QVariant> openBlockedUsers(AppUi &ui)
{
    return ui.open(blockedUsersPageBuilder());
}

} // namespace wendloper
