/*
 * Shows a pairing request as a popup or, in the compare stage, as a full verification page, and
 * waits in a coroutine until that is closed. Meanwhile a notifier on the transport's request list
 * closes everything once the request has left the list. The coroutine owns the shared state and
 * its callbacks hold it weakly, so they do nothing after the coroutine has ended. The second half
 * offers to verify a contact: it checks whether the offer applies, asks the user, starts the
 * request and turns a failure into a snack bar.
 */
#include "view/pages/pairing/pairing_dialog.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "view/pages/pairing/pairing_ports.h"
#include "view/pages/chat/chat_page_decisions.h"
#include "view/pages/pairing/pairing_card_model.h"
#include "view/pages/pairing/pairing_decisions.h"
#include "view/pages/pairing/verification_page_model.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/popup_host.h"

#include "core/async.h"
#include "core/errors.h"

#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTimer>

namespace wendloper {

namespace {

const QUrl kDialogUrl(QStringLiteral("qrc:/Wendloper/qml/pages/pairing/PairingDialog.qml"));
const QUrl kPageUrl(QStringLiteral("qrc:/Wendloper/qml/pages/pairing/VerificationPage.qml"));

// What one shown request keeps while it is shown.
struct ShownRequest {
    // Routes the card reported through its route callback, opened on top of `route`.
    PairingRoutes remembered;
    // Filled in once the page or popup exists. Until then its item is null, so it counts as
    // inactive and closeShown skips it.
    PairingRoute route;
    // Set when the request is first found missing and never reset, so one close is scheduled at
    // most.
    bool closing = false;
    // Owns the subscription. Being the last member it is destroyed first, so no notification can
    // meet half-destroyed routes.
    QPropertyNotifier watch;
};

// Gives null for a null object, a missing property or a value of another type, so one null check
// at the caller covers all three.
template<typename T>
T *objectProperty(QObject *object, const char *name)
{
    return object ? qobject_cast<T *>(object->property(name).value<QObject *>()) : nullptr;
}

// Closes what was opened from the request, newest first, then the request's own route.
void closeShown(const std::shared_ptr<ShownRequest> &shown)
{
    // If the request opened A and then B, B closes first, then A, then the request's own page or
    // popup.
    shown->remembered.removeAll();
    if (shown->route.isActive() && shown->route.remove) {
        shown->route.remove();
    }
}

// The verification page of a compare-stage request, built under the navigator's item.
PageBuilder verificationPageBuilder(PeerConnectionRequest request, std::function<bool()> stillCurrent,
                                    PairingRouteCallback remember, std::function<void(QObject *)> built)
{
    // Captures by value, so the builder depends on no local variable of the function that made it.
    return [=](QObject *parent) -> QObject * {
        QQmlEngine *engine = qmlEngine(parent);
        if (!engine) {
            qCWarning(lcPages) << "The verification page needs a QML parent";
            return nullptr;
        }
        QQmlComponent component(engine, kPageUrl);
        // A qrc URL loads synchronously, so the component is either ready or failed here and no
        // status signal has to be awaited.
        QObject *page = component.isReady() ? component.create(qmlContext(parent)) : nullptr;
        if (!page) {
            qCWarning(lcPages).noquote() << "The verification page failed to load:" << component.errorString();
            return nullptr;
        }
        // The parent now owns the page and deletes it along with itself.
        page->setParent(parent);
        auto *card = objectProperty<PairingCardModel>(page, "cardModel");
        auto *model = objectProperty<VerificationPageModel>(page, "model");
        if (card && model) {
            PairingCardOptions options;
            // The page model provides the title, the code and the two actions, so the embedded
            // card is left with the hint.
            options.showCode = false;
            options.showActions = false;
            options.showHeader = false;
            std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(page);
            if (!texts) {
                texts = lookupAppLocalizations(u"en");
            }
            options.hint = VerificationPageModel::pageHint(request, *texts);
            // The check, the callback and the options go in before the request, so whatever
            // setRequest sets off already finds them. The page model comes last because it takes
            // the finished card.
            card->setStillCurrent(stillCurrent);
            card->setRouteCallback(remember);
            card->setOptions(options);
            card->setRequest(request);
            model->setRequest(request, card);
        }
        // Runs even when a model was missing, so the caller can still close the page through its
        // route.
        built(page);
        return page;
    };
}

} // namespace

QCoro::Task<> showPairingDialog(QQuickItem *screen, PeerConnectionRequest request)
{
    QPointer<QQuickItem> guarded(screen);
    AppServices &services = AppServiceContext::services(screen);
    // Followed, not held: the dialog does not keep the transport alive.
    const std::weak_ptr<PairingTransport> transport = services.readShared<PairingTransport>();
    auto shown = std::make_shared<ShownRequest>();
    // Also false when the transport itself is gone, which counts the same as a dropped request.
    const std::function<bool()> stillCurrent = [transport, request] {
        const std::shared_ptr<PairingTransport> held = transport.lock();
        return held && held->bindableConnectionRequests().value().contains(request);
    };
    // The notifier below is stored inside the state. Capturing `shown` there would make the state
    // own itself, and it would never be freed.
    const std::weak_ptr<ShownRequest> weak = shown;
    const PairingRouteCallback remember = [weak](PairingRoute route) {
        if (std::shared_ptr<ShownRequest> state = weak.lock()) {
            state->remembered.remember(std::move(route));
        }
    };
    shown->watch = services.read<PairingTransport>().bindableConnectionRequests().addNotifier([weak, stillCurrent] {
        std::shared_ptr<ShownRequest> state = weak.lock();
        if (!state || state->closing || stillCurrent()) {
            return;
        }
        // Set before the timer starts: if the list changes three times before the timer fires, the
        // second and third calls return above and one close runs.
        state->closing = true;
        // After the current frame, once however often the list changes.
        QTimer::singleShot(0, [weak] {
            if (std::shared_ptr<ShownRequest> later = weak.lock()) {
                closeShown(later);
            }
        });
    });

    // The stage is read once, so a request shown as a popup stays a popup even if its stage
    // changes later.
    if (request.inCompareStage()) {
        AppUi &ui = services.read<AppUi>();
        const auto built = [weak](QObject *page) {
            std::shared_ptr<ShownRequest> state = weak.lock();
            if (!state) {
                return;
            }
            QPointer<QObject> guardedPage(page);
            state->route.item = guardedPage;
            // The page must expose `onStack`. Without it the property reads as false, the route
            // counts as gone and `leave` is never called.
            state->route.active = [guardedPage] { return guardedPage && guardedPage->property("onStack").toBool(); };
            state->route.remove = [guardedPage] {
                if (guardedPage) {
                    QMetaObject::invokeMethod(guardedPage.data(), "leave");
                }
            };
        };
        wendl::Future<QVariant> closed = ui.open(verificationPageBuilder(request, stillCurrent, remember, built));
        co_await closed;
    } else {
        // The popup's counterpart of `built`: it connects the card and records the route that
        // closeShown will use.
        const auto prepare = [weak, request, stillCurrent, remember](QObject *popup) {
            if (auto *card = objectProperty<PairingCardModel>(popup, "cardModel")) {
                card->setStillCurrent(stillCurrent);
                card->setRouteCallback(remember);
                card->setRequest(request);
            }
            if (std::shared_ptr<ShownRequest> state = weak.lock()) {
                state->route = popupRoute(popup);
            }
        };
        co_await showPopup(guarded.data(), kDialogUrl, {}, prepare);
    }
    // Dialogs opened from the request do not outlive it.
    shown->remembered.removeAll();
}

VerificationStarter VerificationStarter::of(const std::shared_ptr<PairingTransport> &transport)
{
    // The three functions hold the transport weakly. Once it is gone, the two checks answer false
    // and the request throws.
    const std::weak_ptr<PairingTransport> weak = transport;
    VerificationStarter starter;
    starter.secureReady = [weak](const QString &peerId) {
        const std::shared_ptr<PairingTransport> guarded = weak.lock();
        return guarded && guarded->isSecureReady(peerId);
    };
    starter.pending = [weak](const QString &peerId) {
        const std::shared_ptr<PairingTransport> guarded = weak.lock();
        return guarded && guarded->bindableVerificationRequests().value().contains(peerId);
    };
    starter.request = [weak](QString peerId) -> QCoro::Task<> {
        // This strong reference lives in the coroutine frame and keeps the transport alive until
        // the request has finished.
        const std::shared_ptr<PairingTransport> guarded = weak.lock();
        if (!guarded) {
            // Thrown inside a coroutine, so it reaches the caller at its co_await and takes the
            // same path as a failed request.
            wendl::raise<wendl::StateError>("Contact unavailable");
        }
        co_await guarded->requestVerification(std::move(peerId));
    };
    return starter;
}

QCoro::Task<> explainVerification(QQuickItem *screen, QString peerId)
{
    AppServices &services = AppServiceContext::services(screen);
    co_await explainVerification(screen, std::move(peerId),
                                 VerificationStarter::of(services.readShared<PairingTransport>()));
}

QCoro::Task<> explainVerification(QQuickItem *screen, QString peerId, VerificationStarter starter)
{
    // The user may leave the screen while the question is open, so the pointer is tested again
    // after each wait.
    QPointer<QQuickItem> guarded(screen);
    if (!guarded || !verificationOffered(starter.secureReady(peerId), starter.pending(peerId))) {
        co_return;
    }
    std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(screen);
    if (!texts) {
        texts = lookupAppLocalizations(u"en");
    }
    QPointer<AppUi> ui(&AppServiceContext::ui(screen));
    const QString answer =
        co_await askPairingChoice(screen, texts->verifyDevice(), texts->pairingInstructions(),
                                  {pairingChoice(texts->cancel(), QStringLiteral("no")),
                                   pairingChoice(texts->verifyDevice(), QStringLiteral("yes"), true)});
    // Going on takes exactly the id "yes" given to the second choice; every other answer ends here
    // without a notice.
    if (!guarded || answer != u"yes") {
        co_return;
    }
    std::exception_ptr failure;
    try {
        // Every exception is caught, so a failed start is never thrown on to the caller.
        co_await starter.request(peerId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    qCInfo(lcPages).noquote() << "Verification of" << peerId
                              << "did not start:" << wendl::describeException(failure);
    // The failure is logged in any case, but the notice needs both the screen and the UI to be
    // still there.
    if (guarded && ui) {
        SnackBar notice;
        notice.text = texts->contactUnavailable();
        ui->show(notice);
    }
}

} // namespace wendloper
