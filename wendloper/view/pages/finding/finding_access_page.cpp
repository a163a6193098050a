/*
 * Decides and runs the page where the user chooses which contacts may use finding and whether
 * precise finding is on. State flows one way: facts collects it from the runtime, the transport
 * and the page's own flags, decideFindingAccessView turns it into a view, and rebuild stores that
 * view and signals QML. User actions start detached coroutines that may outlive the page, so they
 * hold it through a QPointer and keep their own reference to the runtime. Generation counters tell
 * a resumed coroutine whether its request still counts. createFindingAccessPage attaches the model
 * before mounting it.
 */
#include "view/pages/finding/finding_access_page.h"

#include "view/pages/finding/finding_page_support.h"
#include "view/pages/finding/finding_ports.h"
#include "view/pages/pairing/in_person_route.h"
#include "view/pages/root/pages_log.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "platform/finding_native_host.h"
#include "service/core/app_services.h"
#include "service/finding/finding_permission_repository.h"
#include "service/finding/finding_remote_permissions.h"
#include "service/finding/finding_ring_outbox.h"
#include "service/finding/finding_runtime.h"
#include "service/finding/finding_uwb_preference.h"
#include "service/shell/app_ui.h"

#include "core/errors.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QVariantMap>

namespace wendloper {

// The general condition for switching something on; a retry in progress blocks it, since the
// stores are being reopened then.
bool findingAccessInteractive(const FindingAccessFacts &f)
{
    return f.current && f.runtimeAvailable && f.journalAvailable && !f.retrying;
}

// Works on the facts alone. For example, with the journal unavailable and no retry running, a
// contact already allowed stays switchable on a current page, while one not yet allowed does not.
FindingAccessView decideFindingAccessView(const FindingAccessFacts &f, const QString &storageMessage)
{
    const bool interactive = findingAccessInteractive(f);
    FindingAccessView view;
    for (const FindingAccessFacts::Contact &contact : f.contacts) {
        FindingAccessEntry entry{contact.id, contact.name, f.allowed.contains(contact.id), f.busy.contains(contact.id)};
        // A grant can be switched off even while finding is otherwise unavailable.
        entry.switchable = interactive || (f.current && !f.retrying && entry.allowed);
        view.entries.append(entry);
    }
    // The precise choice is left out altogether without the hardware or once the native host is
    // retired. A permission still held blocks its third value, whereas the fourth depends on the
    // page being current and nothing else.
    if (f.uwbHardware && !f.nativeRetired) {
        view.precise = FindingPreciseChoice{f.preciseEnabled, f.preciseBusy,
                                            interactive && f.preciseAvailable && !f.precisePermissionHeld, f.current};
    }
    // A message from the last action takes precedence; otherwise one unavailable part is enough to
    // show the storage text.
    if (f.message) {
        view.message = f.message;
    } else if (!f.preciseAvailable || !f.runtimeAvailable || !f.journalAvailable) {
        view.message = storageMessage;
    }
    // Offered on a current page even when nothing has failed; it disappears while a retry runs.
    view.retryOffered = f.current && !f.retrying;
    view.addContactOffered = f.current;
    view.titleInBody = view.entries.isEmpty() && view.addContactOffered;
    return view;
}

FindingAccessPage::FindingAccessPage(QObject *parent) : QObject(parent) {}

FindingAccessPage::~FindingAccessPage()
{
    // QObject would drop these connections too, but not until this class's members are destroyed.
    // Doing it here keeps a late signal from running rebuild on a half-destroyed page.
    for (const QMetaObject::Connection &connection : subscriptions_) {
        QObject::disconnect(connection);
    }
}

// Raises before storing anything when no finding runtime is registered. The services are kept as a
// plain pointer, so they must outlive the page's use of them.
void FindingAccessPage::attach(AppServices &services, Preparation prepareNotifications)
{
    if (!services.contains<FindingRuntime>()) {
        wendl::raise<wendl::StateError>("Finding unavailable");
    }
    services_ = &services;
    runtime_ = services.readShared<FindingRuntime>();
    transport_ = services.readShared<FindingPagesTransport>();
    prepare_ = std::move(prepareNotifications);
    const auto onChange = [this] { rebuild(); };
    subscriptions_.append(connect(runtime_->grants().get(), &FindingPermissionRepository::changed, this, onChange));
    subscriptions_.append(connect(runtime_->uwbPreference().get(), &FindingUwbPreference::changed, this, onChange));
    // The native host can be absent; facts then reports the journal and the hardware as
    // unavailable.
    if (platform::FindingNativeHost *native = runtime_->native()) {
        subscriptions_.append(
            connect(native, &platform::FindingNativeHost::revocationChanges, this, onChange));
    }
    rebuild();
}

// Leaving the route cancels the standing of requests under way before the view is rebuilt. Coming
// back does not revive them, because the generation has already moved on.
void FindingAccessPage::setRouteCurrent(bool current)
{
    if (routeCurrent_ == current) {
        return;
    }
    routeCurrent_ = current;
    if (!current) {
        retireGestures();
    }
    rebuild();
}

// The gate for user actions. It also covers the time before attach, so callers may use services_
// and runtime_ once it returns true.
bool FindingAccessPage::current() const
{
    return services_ && routeCurrent_ && runtime_ && !runtime_->closed() && runtime_->profileCurrent();
}

QString FindingAccessPage::storageText() const
{
    const std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
    return texts ? texts->storageUnavailableBody()
                 : QStringLiteral("Your local data cannot be read or saved right now. Please try again.");
}

FindingAccessStrings FindingAccessPage::strings() const
{
    std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
    if (!texts) {
        texts = lookupAppLocalizations(AppLocale(u"en"));
    }
    return findingAccessStrings(*texts);
}

// Gathers everything anew at each call. Before attach it returns early with just the page's own
// flags, since there is neither a runtime nor a transport to ask.
FindingAccessFacts FindingAccessPage::facts() const
{
    FindingAccessFacts f;
    f.current = current();
    f.retrying = retrying_;
    f.busy = busy_;
    f.message = message_;
    if (!runtime_) {
        return f;
    }
    for (const wendl::PeerProfile &contact : transport_->knownContacts()) {
        // A contact without a finding fingerprint is left out of the list.
        if (transport_->findingFingerprint(contact.id)) {
            f.contacts.append({contact.id, contact.name});
        }
    }
    const FindingPermissionRepository::Grants records = runtime_->grants()->records();
    for (const auto &[peer, grant] : records) {
        // A peer whose record is empty does not count as allowed.
        if (grant && grant->state()) {
            f.allowed.insert(peer);
        }
    }
    f.runtimeAvailable = runtime_->available();
    platform::FindingNativeHost *native = runtime_->native();
    f.journalAvailable = native && native->revocationJournalAvailable();
    f.uwbHardware = native && native->uwbHardware();
    f.nativeRetired = !native || native->retired();
    FindingUwbPreference &precise = *runtime_->uwbPreference();
    f.preciseEnabled = precise.enabled();
    f.preciseBusy = precise.busy();
    f.preciseAvailable = precise.available();
    f.precisePermissionHeld = precise.permissionHeld();
    return f;
}

void FindingAccessPage::rebuild()
{
    view_ = decideFindingAccessView(facts(), storageText());
    Q_EMIT changed();
}

QVariantList FindingAccessPage::entries() const
{
    QVariantList rows;
    for (const FindingAccessEntry &entry : view_.entries) {
        rows.append(QVariantMap{{QStringLiteral("id"), entry.id},
                                {QStringLiteral("name"), entry.name},
                                {QStringLiteral("allowed"), entry.allowed},
                                {QStringLiteral("busy"), entry.busy},
                                {QStringLiteral("switchable"), entry.switchable}});
    }
    return rows;
}

// Also rebuilds, so callers set flags such as busy_ first and have both changes published
// together.
void FindingAccessPage::setMessage(std::optional<QString> message)
{
    message_ = std::move(message);
    rebuild();
}

void FindingAccessPage::retireGestures()
{
    // Outdates the contact switches and retries in progress. The precise gesture is also retired
    // at the preference itself, which holds it across its own waits.
    ++generation_;
    if (preciseGesture_ && runtime_) {
        runtime_->uwbPreference()->retireGesture(preciseGesture_);
    }
}

// Ignores a peer that is busy, not listed or not switchable in the view last shown, so a stale
// click from QML has no effect.
void FindingAccessPage::setContact(const QString &peer, bool allowed)
{
    if (!current() || busy_.contains(peer)) {
        return;
    }
    // A copy, because runContact rebuilds view_ before its first wait while this loop is still on
    // one of the entries.
    const FindingAccessView shown = view_;
    for (const FindingAccessEntry &entry : shown.entries) {
        if (entry.id == peer && entry.switchable) {
            wendl::runDetached(runContact(this, peer, allowed), QStringLiteral("finding access switch"));
            return;
        }
    }
}

// Switching on needs the preparation to succeed and the device to be able to receive both ring and
// search; switching off needs neither. The page may vanish at any wait, so it is tested again
// before each use.
QCoro::Task<> FindingAccessPage::runContact(QPointer<FindingAccessPage> page, QString peer, bool allowed)
{
    const int generation = page->generation_;
    const std::shared_ptr<FindingRuntime> runtime = page->runtime_;
    // Passed on to the preparation and to setAllowed as well, so they too can tell that the
    // request is outdated, for instance after the user has left the route.
    const std::function<bool()> live = [page, generation] {
        return page && page->current() && page->generation_ == generation;
    };
    page->busy_.insert(peer);
    page->setMessage(std::nullopt);
    try {
        if (allowed) {
            // Copied out of the page, which may be destroyed while the call is pending. Without a
            // preparation callback the request counts as unprepared and ends in the permission
            // message.
            const Preparation prepare = page->prepare_;
            const bool prepared = prepare ? co_await wendl::toTask(prepare(live)) : false;
            if (live()) {
                // The native state is refreshed after the preparation, which may have changed
                // permissions, and before the two capabilities are read.
                if (platform::FindingNativeHost *native = runtime->native()) {
                    co_await native->refresh();
                }
                if (prepared && runtime->canReceiveRing() && runtime->canReceiveSearch()) {
                    if (live()) {
                        co_await runtime->setAllowed(peer, true, live);
                    }
                } else if (live()) {
                    const std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(page.data());
                    page->setMessage(texts ? texts->error_permission()
                                           : QStringLiteral("Permission is required to continue."));
                }
            }
        } else if (live()) {
            co_await runtime->setAllowed(peer, false, live);
        }
    } catch (...) {
        if (live()) {
            page->setMessage(page->storageText());
        }
    }
    // Not tied to live: the busy mark has to go even for an outdated request, or the contact would
    // stay blocked when the page becomes current again.
    if (page) {
        page->busy_.remove(peer);
        page->rebuild();
    }
}

void FindingAccessPage::setPrecise(bool enabled)
{
    if (current()) {
        wendl::runDetached(runPrecise(this, enabled), QStringLiteral("finding precise switch"));
    }
}

// A newer request replaces an older one instead of being refused. With on as 1 and off as 2, the
// first gesture turns false as soon as the second starts, so a late refusal of the first shows no
// message.
QCoro::Task<> FindingAccessPage::runPrecise(QPointer<FindingAccessPage> page, bool enabled)
{
    const int generation = page->generation_;
    const int precise = ++page->preciseGeneration_;
    const std::shared_ptr<FindingRuntime> runtime = page->runtime_;
    auto gesture = std::make_shared<const std::function<bool()>>([page, generation, precise] {
        return page && page->current() && page->generation_ == generation && page->preciseGeneration_ == precise;
    });
    // Kept so that retireGestures can withdraw a pending switch-on; switching off stores none.
    if (enabled) {
        page->preciseGesture_ = gesture;
    }
    page->setMessage(std::nullopt);
    try {
        const bool done = co_await wendl::toTask(runtime->uwbPreference()->setEnabled(enabled, gesture));
        // An unsuccessful result means a missing permission just when switching on, and it is
        // shown only while this request is still the latest.
        if (enabled && !done && (*gesture)()) {
            const std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(page.data());
            page->setMessage(texts ? texts->error_permission() : QStringLiteral("Permission is required to continue."));
        }
    } catch (...) {
        if ((*gesture)()) {
            page->setMessage(page->storageText());
        }
    }
    // Compares the pointers, so an older request finishing late does not clear the gesture of a
    // newer one.
    if (page && page->preciseGesture_ == gesture) {
        page->preciseGesture_.reset();
    }
    if (page) {
        page->rebuild();
    }
}

void FindingAccessPage::retry()
{
    if (current() && !retrying_) {
        wendl::runDetached(runRetry(this), QStringLiteral("finding access retry"));
    }
}

// Reopens whatever is unavailable, one part after another; a failure skips the rest and shows the
// storage text. The middle steps go on even if the page is left, since they work on the runtime
// held here.
QCoro::Task<> FindingAccessPage::runRetry(QPointer<FindingAccessPage> page)
{
    const int generation = page->generation_;
    const std::shared_ptr<FindingRuntime> runtime = page->runtime_;
    const auto same = [page, generation] { return page && page->current() && page->generation_ == generation; };
    // Set before setMessage, whose rebuild then shows the switches as locked and withdraws the
    // retry offer.
    page->retrying_ = true;
    page->setMessage(std::nullopt);
    try {
        platform::FindingNativeHost *native = runtime->native();
        if (same() && native && !native->revocationJournalAvailable()) {
            co_await native->retryRevocations();
        }
        if (!runtime->grants()->available()) {
            co_await wendl::toTask(runtime->grants()->retry());
        }
        if (!runtime->remoteGrants()->available()) {
            co_await wendl::toTask(runtime->remoteGrants()->retry());
        }
        if (!runtime->outbox()->available()) {
            co_await wendl::toTask(runtime->outbox()->retryStorage());
        }
        // A permission still held is released first, as it would keep the precise choice blocked
        // even with its storage available again.
        const std::shared_ptr<FindingUwbPreference> precise = runtime->uwbPreference();
        if (precise->permissionHeld()) {
            co_await wendl::toTask(precise->retryRelease());
        }
        if (!precise->available()) {
            co_await wendl::toTask(precise->retry());
        }
        if (same()) {
            co_await wendl::toTask(runtime->refresh());
        }
    } catch (...) {
        if (same()) {
            // Assigned directly, because the rebuild below publishes it together with the end of
            // the retry.
            page->message_ = page->storageText();
        }
    }
    if (page) {
        page->retrying_ = false;
        page->rebuild();
    }
}

void FindingAccessPage::addContact()
{
    // Not awaited: a contact verified there is listed at the next build.
    if (current()) {
        openInPersonAdd(services_->read<AppUi>());
    }
}

// Returns null, with a warning logged, if the parent has no QML engine or attach throws; the
// caller has to handle that.
QObject *createFindingAccessPage(AppServices &services, FindingAccessPage::Preparation prepareNotifications,
                                 QObject *parent)
{
    QQmlEngine *engine = parent ? qmlEngine(parent) : nullptr;
    if (!engine) {
        qCWarning(lcPages) << "The finding access page needs a QML parent";
        return nullptr;
    }
    auto *model = new FindingAccessPage();
    // Comes before attach, which already builds the first view and looks up its texts through the
    // model.
    adoptFindingContext(model, parent);
    try {
        model->attach(services, std::move(prepareNotifications));
    } catch (...) {
        // The model was created without a parent, so on this path nothing else would free it.
        delete model;
        qCWarning(lcPages) << "The finding access page has no finding runtime";
        return nullptr;
    }
    return mountFindingPage(parent, model, QStringLiteral("qrc:/Wendloper/qml/pages/finding/FindingAccessView.qml"), "The finding access page");
}

} // namespace wendloper
