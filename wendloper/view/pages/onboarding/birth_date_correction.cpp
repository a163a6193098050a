/*
 * Chooses the screen for changing a birth date and suspends the caller until that screen has
 * closed. The age gate service decides: a locked date leads to the reset popup, any other to an
 * age gate page opened through AppUi. Services and engine are looked up before the first wait, so
 * a missing one raises before a screen appears.
 */
#include "view/pages/onboarding/birth_date_correction.h"

#include "controller/app_service_context.h"
#include "service/account/age_gate_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "view/widgets/popup_host.h"

#include "core/async.h"
#include "core/errors.h"

#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace wendloper {
namespace {

const QString kPagesPath = QStringLiteral("qrc:/Wendloper/qml/pages/onboarding/");

QObject *create(QQmlEngine &engine, QObject &context, const QString &file, QObject *parent,
                const QVariantMap &properties)
{
    QQmlComponent component(&engine, QUrl(kPagesPath + file));
    // The page joins the caller's QML context. Its initial properties are set before
    // componentComplete runs, so the page already knows there that it is a correction.
    QObject *object = component.createWithInitialProperties(properties, qmlContext(&context));
    if (!object) {
        wendl::raise<wendl::StateError>(QStringLiteral("Page could not be created: ") + component.errorString());
    }
    object->setParent(parent);
    return object;
}

} // namespace

QCoro::Task<> openBirthDateCorrection(QObject *context)
{
    AppServices &services = AppServiceContext::services(context);
    std::shared_ptr<AgeGateService> gate = services.readShared<AgeGateService>();
    std::shared_ptr<AppUi> ui = services.readShared<AppUi>();
    QQmlEngine *engine = qmlEngine(context);
    if (!engine) {
        wendl::raise<wendl::StateError>("No application services were provided");
    }
    // The factory below may run after the caller's object has been destroyed; the weak pointer
    // then yields null and no page is created.
    QPointer<QObject> scope = context;

    if (gate->birthDateLocked()) {
        co_await showPopup(context, QUrl(kPagesPath + QStringLiteral("BirthDateResetDialog.qml")));
        co_return;
    }

    const wendl::Future<QVariant> closed = ui->open([engine, scope](QObject *parent) -> QObject * {
        if (!scope) {
            return nullptr;
        }
        return create(*engine, *scope, QStringLiteral("AgeGatePage.qml"), parent,
                      {{QStringLiteral("correction"), true}, {QStringLiteral("onboarding"), false}});
    });
    co_await closed;
}

} // namespace wendloper

