/*
 * Wraps a QML file in a builder that creates a new page on each call, or logs a warning and
 * returns null.
 */
#include "view/pages/root/qml_page_builder.h"

#include "view/pages/root/pages_log.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

namespace wendloper {

PageBuilder qmlPageBuilder(QString url, QString what)
{
    return qmlPageBuilder(std::move(url), std::move(what), {});
}

PageBuilder qmlPageBuilder(QString url, QString what, QVariantMap properties)
{
    return [url, what, properties](QObject *parent) -> QObject * {
        QQmlEngine *engine = qmlEngine(parent);
        if (!engine) {
            qCWarning(lcPages).noquote() << what << "needs a QML parent";
            return nullptr;
        }
        QQmlComponent component(engine, QUrl(url));
        // Only a component that is ready at once is used; one still loading, as over a network,
        // counts as a failure.
        QObject *page = component.isReady() ? component.createWithInitialProperties(properties, qmlContext(parent)) : nullptr;
        if (!page) {
            qCWarning(lcPages).noquote() << what << "failed to load:" << component.errorString();
            return nullptr;
        }
        // Sets the owner only, not the visual parent.
        page->setParent(parent);
        return page;
    };
}

} // namespace wendloper
