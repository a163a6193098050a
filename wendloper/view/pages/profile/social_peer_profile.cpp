/*
 * Opens another person's profile as a page of its own. The entry test and the required services
 * are checked first; then the shell gets a builder that gathers the optional services into
 * callbacks, creates the model and loads the QML page around it. The callbacks are made before the
 * page exists, so they reach it through a shared holder that is filled once the page is built. The
 * model ends up as a child of the page, and the call completes when the page is closed.
 */
#include "view/pages/profile/social_peer_profile.h"

#include "view/pages/contacts/contact_actions.h"
#include "view/pages/contacts/device_card_model.h"
#include "view/pages/profile/social_peer_profile_page_model.h"
#include "view/pages/root/qml_page_builder.h"
#include "view/widgets/social_profile_entry.h"

#include "controller/devices_controller.h"
#include "controller/locale_controller.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "service/account/community_policy_service.h"
#include "service/core/app_services.h"
#include "service/shell/app_ui.h"
#include "service/social/sociable_runtime.h"
#include "service/social/social_profile_feature.h"
#include "view/pages/profile/profile_ports.h"

#include "core/async.h"

#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>

namespace wendloper {

namespace {

// Null stands for a service that is not registered, which lets the callbacks below treat it as
// optional.
template<typename T> T *registered(AppServices &services)
{
    return services.contains<T>() ? &services.read<T>() : nullptr;
}

// Falls back to the English catalogue when there is no context, no QML engine behind it or no
// locale controller on that engine, so the caller has texts in each of these cases.
std::shared_ptr<const AppLocalizations> textsOf(QObject *context)
{
    if (QQmlEngine *engine = context ? qmlEngine(context) : nullptr) {
        if (LocaleController *locale = LocaleController::of(*engine)) {
            return locale->catalogue();
        }
    }
    return lookupAppLocalizations(u"en");
}

// The peer as the device list knows it now, else as given.
Device listed(DevicesController *devices, const Device &peer)
{
    // The list is read again on every call, so a device whose profile support changes while the
    // page is open is seen with its new value. A peer that has left the list keeps the values it
    // was opened with.
    if (devices) {
        for (const Device &device : devices->bindableDisplayedDevices().value()) {
            if (device.id == peer.id) {
                return device;
            }
        }
    }
    return peer;
}

} // namespace

QCoro::Task<> showSocialPeerProfile(QObject *context, AppServices &services, Device peer, std::function<void()> onChat)
{
    // AppUi and ProfileTransport are read further down without another test, so a missing one has
    // to end the call here.
    if (!socialProfileEntryAvailable(services, peer.id) || !services.contains<AppUi>() ||
        !services.contains<ProfileTransport>()) {
        co_return;
    }
    // A pointer, because the builder captures by value and capturing the reference would copy the
    // registry itself.
    AppServices *registry = &services;
    std::shared_ptr<SocialProfileFeature> runtime = services.readShared<SocialProfileFeature>();
    DevicesController *devices = registered<DevicesController>(services);
    CommunityPolicyService *community = registered<CommunityPolicyService>(services);
    const std::shared_ptr<const AppLocalizations> texts = textsOf(context);
    // Turns null when the opener is destroyed; the chat callback then does nothing.
    QPointer<QObject> opener = context;
    std::shared_ptr<SociableRuntime> sociable =
        services.contains<SociableRuntime>() ? services.readShared<SociableRuntime>() : nullptr;
    // A sociable runtime tied to another profile runtime is left out, and the page opens without
    // the wave.
    if (sociable && sociable->profileOwner() != static_cast<const void *>(runtime.get())) {
        sociable.reset();
    }
    // The builder holds the runtimes weakly: whoever keeps a builder must not keep them.
    const std::weak_ptr<SocialProfileFeature> weakRuntime = runtime;
    const std::weak_ptr<SociableRuntime> weakSociable = sociable;
    // A weak pointer locks to null both when there was no sociable runtime and when it has since
    // gone. This flag tells the two apart: only the second stops the page from being built.
    const bool withSociable = sociable != nullptr;
    const wendl::Future<QVariant> closed = services.read<AppUi>().open([=](QObject *parent) -> QObject * {
        const std::shared_ptr<SocialProfileFeature> runtime = weakRuntime.lock();
        const std::shared_ptr<SociableRuntime> sociable = weakSociable.lock();
        if (!runtime || (withSociable && !sociable)) {
            return nullptr;
        }
        // Empty until the page is built, and empty again once it is destroyed, so the callbacks
        // test it before use.
        auto page = std::make_shared<QPointer<QObject>>();
        SocialPeerProfilePageModel::Collaborators collaborators{
            runtime,
            registry->read<ProfileTransport>(),
            peer,
            texts,
            [devices, peer] { return listed(devices, peer).supportsSocialProfile; },
            [registry, community, id = peer.id] {
                // Asked anew each time, so a policy change hides the peer on an open page too.
                return socialProfileEntryAvailable(*registry, id) && (!community || community->showsProfile(id));
            },
            onChat ? std::function<void()>([opener, onChat] {
                if (opener) {
                    onChat();
                }
            })
                   : std::function<void()>(),
            [page] {
                if (*page) {
                    QMetaObject::invokeMethod(page->data(), "close");
                }
            },
            [page](QString title, QString text) -> QCoro::Task<bool> {
                QCoro::Task<bool> asking =
                    confirmContactChoice(qobject_cast<QQuickItem *>(page->data()), std::move(title), std::move(text));
                co_return co_await std::move(asking);
            },
            [devices](const QString &id) {
                if (devices) {
                    devices->blockDevice(id);
                }
            },
            [registry, page, peer](const QString &contentId, bool anonymous) {
                const ProfileReportOpener *reporter = registered<ProfileReportOpener>(*registry);
                if (!reporter || !reporter->open || !*page) {
                    return;
                }
                // Only the id and name come from the device; age and gender are filled with
                // neutral values.
                wendl::PeerProfile author;
                author.id = peer.id;
                author.name = peer.username;
                author.age = 0;
                author.gender = QStringLiteral("unspecified");
                author.visible = true;
                wendl::runDetached(reporter->open(page->data(), ReportedContent{contentId, QString(), author},
                                                  QStringLiteral("profile"), peer.id, anonymous),
                                   QStringLiteral("Report a profile"));
            },
            [registry](const QString &text) {
                if (AppUi *ui = registered<AppUi>(*registry)) {
                    ui->show(SnackBar{QString(), text});
                }
            },
            registered<ApplicationState>(*registry),
            registered<ForegroundGate>(*registry),
            sociable,
            registered<wendl::TimeSource>(*registry)};
        auto *model = new SocialPeerProfilePageModel(std::move(collaborators));
        const PageBuilder build =
            qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/pages/profile/SocialPeerProfilePage.qml"),
                           QStringLiteral("The peer profile page"),
                           {{QStringLiteral("model"), QVariant::fromValue<QObject *>(model)}});
        QObject *built = build(parent);
        if (!built) {
            // No page has taken the model as its child yet, so it must be freed here.
            delete model;
            return nullptr;
        }
        *page = built;
        // From here the page owns the model. start() follows last, when the holder is filled and
        // the callbacks can reach the page.
        model->setParent(built);
        model->start();
        return built;
    });
    co_await closed;
}

} // namespace wendloper
