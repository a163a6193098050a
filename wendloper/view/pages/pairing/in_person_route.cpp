/*
 * Loads the page's QML when the builder is called, not when it is made, and turns a missing
 * engine, a component that is not ready or a failed creation into a log line and a null page.
 */
#include "view/pages/pairing/in_person_route.h"

#include "view/pages/root/pages_log.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

namespace wendloper {

PageBuilder inPersonAddPageBuilder()
{
    return [](QObject *parent) -> QObject * {
        QQmlEngine *engine = qmlEngine(parent);
        if (!engine) {
            qCWarning(lcPages) << "The in-person add page needs a QML parent";
            return nullptr;
        }
        QQmlComponent component(engine,
                                QUrl(QStringLiteral("qrc:/Wendloper/qml/pages/pairing/InPersonAddPage.qml")));
        // Nothing waits for a status change, so the URL must load synchronously, as qrc does; a
        // component still loading would count as failed.
        if (!component.isReady()) {
            qCWarning(lcPages).noquote() << "The in-person add page failed to load:" << component.errorString();
            return nullptr;
        }
        QObject *page = component.create(qmlContext(parent));
        if (!page) {
            qCWarning(lcPages).noquote() << "The in-person add page failed to load:" << component.errorString();
            return nullptr;
        }
        // create() hands ownership to the caller; the parent takes it over, so the page is
        // destroyed with it.
        page->setParent(parent);
        return page;
    };
}

wendl::Future<QVariant> openInPersonAdd(AppUi &ui)
{
    return ui.open(inPersonAddPageBuilder());
}

} // namespace wendloper
