/*
 * Connects answers given on notifications, and the reminders of the own trip, to the registered
 * services. One `RegistryActionTargets` object answers from the service registry and the
 * notification environment, and the executor, the action service and the journey callbacks all
 * share it. The action service passes each command to the executor, which works through those
 * targets, and turns the outcome into a text for the user. Installation also wraps the transport's
 * revoker of incoming files, so that revoking a peer's access runs as a history erasure of the
 * action service. The notification controller, transport and logging are read during installation,
 * so they must be registered first.
 */
#include "app/notifications/notification_actions.h"

#include "app/notifications/notification_action_executor.h"
#include "app/notifications/notification_controller.h"
#include "app/notifications/notification_environment.h"
#include "controller/locale_resolution.h"
#include "l10n/generated/app_localizations.h"
#include "service/account/community_policy_service.h"
#include "service/account/login_controller.h"
#include "service/core/app_services.h"
#include "service/core/logging_service.h"
#include "service/messaging/ack_service.h"
#include "service/messaging/message_repository.h"
#include "service/messaging/message_service.h"
#include "service/notifications/journey_reminder_service.h"
#include "service/notifications/notification_action_service.h"
#include "service/contacts/blacklist_service.h"
#include "service/account/contact_access_service.h"
#include "service/safety/arrival_sender_service.h"
#include "service/safety/platform_arrival_alarm.h"
#include "service/shell/app_ui.h"
#include "transport/hub/transport_service.h"

#include <QPointer>

namespace wendloper {
namespace {

// Each service looked up on every call, as the notification controller does.
class RegistryActionTargets final : public NotificationActionTargets {
public:
    // The environment is built once here, while `services_` is a plain reference, so the registry
    // must outlive this object and the callbacks that share it.
    explicit RegistryActionTargets(AppServices &services)
        : services_(services), env_(registryNotificationEnvironment(services))
    {
    }

    bool communicationAllowed() const override { return env_->communicationAllowed(); }
    QString ownPublicId() const override { return env_->ownPublicId(); }
    wendl::Timestamp protocolNow() const override { return env_->protocolNow(); }
    QString localDeviceId() const override { return env_->localDeviceId(); }
    QString localUserName() const override
    {
        // With no login controller registered the name is an empty string, not an error.
        const LoginController *login = find<LoginController>();
        return login ? login->username() : QString();
    }
    std::shared_ptr<const AppLocalizations> texts() const override
    {
        // The locale is read on each call, so a changed language reaches the next text. A missing
        // `AppUi` counts the same as one without a chosen locale.
        const AppUi *ui = find<AppUi>();
        return systemLocalizations(ui ? ui->locale() : std::nullopt);
    }
    std::optional<QString> contactIdentityFingerprint(const QString &peerId) const override
    {
        return env_->contactIdentityFingerprint(peerId);
    }
    bool blocked(const QString &peerId) const override { return env_->blocked(peerId); }
    bool hasConversationConsent(const QString &peerId) const override { return env_->hasConversationConsent(peerId); }
    QCoro::Task<std::optional<Message>> storedMessage(QString uniqueId) override
    {
        return env_->storedMessage(std::move(uniqueId));
    }
    bool showsPrivateMessage(const Message &message) const override
    {
        // With no policy service registered the message counts as shown. The group questions below
        // go the other way: without a transport they answer no.
        const CommunityPolicyService *policy = find<CommunityPolicyService>();
        return !policy || policy->showsPrivateMessage(message);
    }
    QCoro::Task<> markPrivateMessageRead(QString uniqueId) override
    {
        return services_.read<MessageRepository>().markPrivateMessagesRead({std::move(uniqueId)});
    }
    QCoro::Task<> sendReadAck(Message message) override
    {
        return services_.read<AckService>().sendReadAck(std::move(message));
    }
    QCoro::Task<> queueNotification(Message message, wendl::Timestamp gestureAt) override
    {
        MessageService &messages = services_.read<MessageService>();
        co_await messages.queueNotification(std::move(message), gestureAt);
    }

    // The group posts are the started group engine's.
    bool groupStorageReady() const override
    {
        // Both parts are needed: a registered transport whose group engine has not started still
        // answers no.
        const TransportService *transport = find<TransportService>();
        return transport && transport->groupEngineStarted();
    }
    std::optional<PrivateGroup> group(const QString &groupId) const override
    {
        // The current list is searched on every call and the match is returned by value, so a
        // caller can keep it across a wait while the list changes.
        for (const PrivateGroup &listed : env_->groups()) {
            if (listed.id == groupId) {
                return listed;
            }
        }
        return std::nullopt;
    }
    bool groupPermitted(const QString &groupId) const override
    {
        const TransportService *transport = find<TransportService>();
        return transport && transport->groupPermitted(groupId);
    }
    QCoro::Task<std::optional<wendl::Json>> groupPost(QString groupId, QString messageId) override
    {
        // A group without a record is passed over, as are empty message slots within a record. An
        // unknown group and an unknown post both end in `nullopt`, so the caller can't tell the
        // two apart.
        for (const PrivateGroup &listed : env_->groups()) {
            if (listed.id != groupId || !listed.record) {
                continue;
            }
            for (const wendl::GroupMessage &message : listed.record->messages) {
                if (message && wendl::json::textField(*message, "id") == messageId) {
                    co_return *message;
                }
            }
        }
        co_return std::nullopt;
    }
    bool showsGroupMessage(const wendl::Json &post) const override { return env_->showsGroupMessage(post); }
    QCoro::Task<> markGroupRead(QString groupId, QSet<QString> messageIds) override
    {
        TransportService &transport = services_.read<TransportService>();
        // Checked again here because the engine's state can differ from what an earlier
        // `groupStorageReady()` answered. Raising makes the call fail visibly instead of ending as
        // if the posts had been marked read.
        if (!transport.groupEngineStarted()) {
            wendl::raise<wendl::StateError>("Group storage unavailable");
        }
        co_await transport.groupLinks().readGroup(std::move(groupId), std::move(messageIds));
    }
    QCoro::Task<> postGroup(QString groupId, GroupReply reply) override
    {
        GroupPostOptions options;
        options.express = reply.express ? std::optional<int>(int(*reply.express)) : std::nullopt;
        // Token, time and expected epoch travel with the post, so the group side receives which
        // gesture the post came from and which epoch it was meant for.
        options.actionToken = reply.actionToken;
        options.actionTime = reply.actionTime;
        options.expectedEpoch = reply.expectedEpoch;
        TransportService &transport = services_.read<TransportService>();
        co_await transport.groupLinks().postGroup(std::move(groupId), std::move(reply.text), std::move(options));
    }

    ArrivalSender *arrivalSender() override { return find<ArrivalSender>(); }

private:
    template<typename T>
    T *find() const
    {
        // Asking `contains` first lets an absent optional service become a null pointer, and each
        // caller then picks its own answer for that case. Services that are needed use
        // `services_.read` directly.
        return services_.contains<T>() ? &services_.read<T>() : nullptr;
    }

    AppServices &services_;
    std::shared_ptr<NotificationEnvironment> env_;
};

// The own trip's alarm with the journey presentation, and the reminder service over it; nothing
// while no arrival sender is registered.
void installJourneyReminders(AppServices &services, wendl::TimeSource &time,
                             const std::shared_ptr<RegistryActionTargets> &targets)
{
    if (!services.contains<ArrivalSenderService>()) {
        return;
    }
    ArrivalSenderService &sender = services.read<ArrivalSenderService>();
    NotificationController &controller = services.read<NotificationController>();
    // The alarm and reminder callbacks can run after the controller is gone. The `QPointer` turns
    // null then, so `notify` answers false and `withdraw` does nothing.
    const QPointer<NotificationController> shown(&controller);
    ArrivalAlarmCallbacks c;
    c.clock = [targets] { return targets->protocolNow(); };
    c.owner = [targets] { return targets->ownPublicId(); };
    // The texts are callbacks, not strings, so each use takes the language that is set at that
    // moment.
    c.title = [targets] { return targets->texts()->arrivalYourTrip(); };
    c.body = [targets] { return targets->texts()->arrivalReminderBody(); };
    c.channelName = [targets] { return targets->texts()->arrivalTitle(); };
    c.channelDescription = [targets] { return targets->texts()->arrivalNotificationChannelDescription(); };
    c.notify = [shown](std::optional<QVariantMap> presentation) -> QCoro::Task<bool> {
        if (!shown) {
            co_return false;
        }
        co_return co_await shown->showArrivalReminder(std::move(presentation));
    };
    // A bare pointer is captured for the presentation, so the arrival sender must live as long as
    // the alarm can ask for one.
    ArrivalSenderService *trips = &sender;
    c.presentation = [targets, trips](const QString &key, std::int64_t revision,
                                      wendl::Micros remaining) -> std::optional<QVariantMap> {
        return NotificationController::journeyReminderPresentation(*trips, targets->ownPublicId(),
                                                                   targets->protocolNow(), *targets->texts(), key,
                                                                   revision, remaining);
    };
    // The alarm is shared: the reminder service receives it as `j.alarm`, and the `reconcile`
    // callback below holds the same object.
    auto alarm = std::make_shared<PlatformArrivalAlarm>(std::move(c), time);
    const Logger log = services.read<LoggingService>().createLogger(QStringLiteral("JourneyReminderService"));
    AppServices *registry = &services;
    JourneyReminderCollaborators j;
    j.alarm = alarm;
    j.enabled = [targets] { return targets->communicationAllowed(); };
    // This is the same bridge the action service receives, so both work over one connection to the
    // platform's notifications.
    j.bridge = controller.actionBridge();
    j.withdraw = [shown](QString key) -> QCoro::Task<> {
        if (shown) {
            co_await shown->withdrawJourneyReminder(std::move(key));
        }
    };
    j.report = [log](std::exception_ptr error) {
        log.warning(QStringLiteral("Journey reminder deferred (") + notificationErrorType(error) + QStringLiteral(")"));
    };
    j.owner = [targets] { return targets->ownPublicId(); };
    // Registers `changed` on the properties reminders depend on: login permission, known
    // identities, groups, in-person-only access, the blacklist and hidden content. A
    // `QPropertyNotifier` ends its subscription when destroyed, so the caller must keep the
    // returned vector for as long as it wants to hear of changes.
    j.watch = [registry](std::function<void()> changed) {
        std::vector<QPropertyNotifier> out;
        if (registry->contains<LoginController>()) {
            out.push_back(registry->read<LoginController>().bindableCommunicationAllowed().addNotifier(changed));
        }
        // Transport and community policy are read without asking. Login, contact access and the
        // blacklist may be absent, and then their changes are simply not watched.
        TransportService &transport = registry->read<TransportService>();
        out.push_back(transport.bindableKnownIdentities().addNotifier(changed));
        out.push_back(transport.bindableGroups().addNotifier(changed));
        if (registry->contains<ContactAccessService>()) {
            out.push_back(registry->read<ContactAccessService>().bindableInPersonOnly().addNotifier(changed));
        }
        if (registry->contains<BlacklistService>()) {
            out.push_back(registry->read<BlacklistService>().bindableBlacklist().addNotifier(changed));
        }
        out.push_back(registry->read<CommunityPolicyService>().bindableHiddenContentIds().addNotifier(changed));
        return out;
    };
    j.reconcile = [alarm](QString owner, std::optional<QString> keep) {
        return alarm->reconcileJourneys(std::move(owner), std::move(keep));
    };
    j.sender = &sender;
    j.clock = [targets] { return targets->protocolNow(); };
    services.add(std::make_shared<JourneyReminderService>(std::move(j)));
}

} // namespace

// Builds targets, executor and action service in that order, since each is handed to the next. The
// returned reference stays valid only while something, such as the registry, holds the service's
// shared pointer.
NotificationActionService &installNotificationActions(AppServices &services, wendl::TimeSource &time)
{
    auto targets = std::make_shared<RegistryActionTargets>(services);
    auto executor = std::make_shared<NotificationActionExecutor>(targets);
    const Logger log = services.read<LoggingService>().createLogger(QStringLiteral("NotificationActionService"));
    // The collaborators are matched by position, not by name. Two neighbouring callbacks of the
    // same shape could be swapped without a type error, so keep this order in step with the
    // struct.
    auto service = std::make_shared<NotificationActionService>(NotificationActionService::Collaborators{
        services.read<NotificationController>().actionBridge(),
        [targets] { return targets->communicationAllowed(); },
        [targets] { return targets->ownPublicId(); },
        [targets] { return targets->protocolNow(); },
        [executor](NotificationCommand command) { return executor->call(std::move(command)); },
        [targets](NotificationActionOutcome outcome) {
            // Only `saved` yields the confirming text; every other outcome is told to the user as
            // unavailable, whatever its cause.
            const std::shared_ptr<const AppLocalizations> l = targets->texts();
            return outcome == NotificationActionOutcome::saved ? l->notificationActionSaved()
                                                               : l->notificationActionUnavailable();
        },
        [log](std::exception_ptr error) {
            log.warning(QStringLiteral("Notification action deferred (") + notificationErrorType(error) +
                        QStringLiteral(")"));
        },
        time});
    services.add(service);
    // The same object is registered a second time under its erasure interface, so code that
    // deletes history reaches the state of the very service that handles the gestures.
    services.add<NotificationActionErasure>(service);

    // A peer whose access is revoked: its notifications go stale while its history goes.
    TransportService &transport = services.read<TransportService>();
    // The revoker already set must be fetched before it is replaced below, or its own work would
    // be lost. It may be empty, hence the checks before each call.
    std::function<QCoro::Task<>(QString)> previous = transport.fileControl().incomingFileRevoker();
    // The transport holds the new revoker, and a weak pointer keeps it from holding the action
    // service alive as well. If the service is gone, the earlier revoker still runs alone.
    const std::weak_ptr<NotificationActionService> weak = service;
    transport.fileControl().setIncomingFileRevoker([weak, previous](QString peerId) -> QCoro::Task<> {
        const std::shared_ptr<NotificationActionService> actions = weak.lock();
        if (!actions) {
            if (previous) {
                co_await previous(peerId);
            }
            co_return;
        }
        // The earlier revoker runs as the work inside the erasure instead of before or after it.
        // The scope and peer id limit the erasure to this one contact, so other conversations keep
        // their notifications.
        co_await actions->duringHistoryErasure(
            [previous, peerId]() -> QCoro::Task<> {
                if (previous) {
                    co_await previous(peerId);
                }
            },
            NotificationScope::contact, peerId, std::nullopt);
    });
    // Runs with the same targets, so reminders and gestures judge ownership, time and permission
    // alike.
    installJourneyReminders(services, time, targets);
    return *service;
}

} // namespace wendloper
