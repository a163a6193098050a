/*
 * Presents the discovery runtime to QML as a filtered list of nearby people and hands two user
 * actions, retry and tap, back to it. Nothing read from the runtime is cached: its notices and the
 * setters here end in the same changed signal, on which QML reads the properties again. The list
 * stays empty before attach and after dispose, and a disposed object cannot be attached again.
 * Acting needs more than showing, since retry and tap also pass surface, which looks at the page,
 * the application state and the window focus.
 */
#include "view/pages/bitchat/bitchat_people.h"

#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "platform/haptics.h"
#include "service/bitchat/bitchat_mode_runtime.h"
#include "service/core/app_services.h"
#include "transport/bitchat/bitchat_discovery_runtime.h"
#include "view/pages/home/home_ports.h"
#include "view/pages/root/pages_log.h"
#include "view/widgets/page_model.h"

#include "core/async.h"

#include <QPointer>
#include <QVariantMap>

namespace wendloper {

namespace {

// Turns an exception from a runtime or gate read into "no", so a failing read hides rows or
// refuses a tap instead of reaching QML.
template<typename Read>
bool asks(Read read)
{
    try {
        return read();
    } catch (...) {
        return false;
    }
}

// Takes both pointers by value so that the coroutine keeps them alive while the retry is pending,
// even if the page is disposed meanwhile.
QCoro::Task<> retryThen(std::shared_ptr<BitchatDiscoveryRuntime> runtime, std::shared_ptr<Haptics> haptics)
{
    wendl::Future<void> retried = runtime->retry();
    // A failing retry shows as the runtime's state at the next notice.
    co_await retried.settled();
    if (!retried.hasError() && haptics) {
        haptics->selectionClick();
    }
}

} // namespace

BitchatPeople::BitchatPeople(QObject *parent) : QObject(parent) {}

BitchatPeople::~BitchatPeople()
{
    dispose();
}

void BitchatPeople::begin()
{
    if (services_ || disposed_) {
        return;
    }
    PageModel::attach(this, lcPages, "Failed to attach the Bitchat people to their services:",
                      [&](AppServices &services) {
                          attach(services, registeredOrNone<BitchatDiscoveryRuntime>(services));
                      });
}

void BitchatPeople::attach(AppServices &services, std::shared_ptr<BitchatDiscoveryRuntime> runtime)
{
    // Checked again because attach can be called without begin. A second run would overwrite the
    // two connection handles, and dispose could no longer cut the first pair.
    if (services_ || disposed_) {
        return;
    }
    services_ = &services;
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    runtime_ = std::move(runtime);
    if (runtime_) {
        runtimeSubscription_ = connect(runtime_.get(), &AppLifecycle::changed, this, &BitchatPeople::changed);
        // Eligibility and readability come from the mode runtime, which notifies separately from
        // the discovery runtime.
        modeSubscription_ = connect(&runtime_->modeRuntime(), &AppLifecycle::changed, this, &BitchatPeople::changed);
    }
    Q_EMIT changed();
}

void BitchatPeople::dispose()
{
    if (disposed_) {
        return;
    }
    disposed_ = true;
    // Other owners may keep the runtime alive, so releasing the pointer alone would not stop its
    // notices.
    disconnect(runtimeSubscription_);
    disconnect(modeSubscription_);
    runtime_.reset();
}

bool BitchatPeople::shown() const
{
    if (!services_ || disposed_ || !runtime_) {
        return false;
    }
    return asks([&] { return runtime_->current() && runtime_->modeRuntime().eligible(); });
}

void BitchatPeople::setActive(bool active)
{
    if (active != active_) {
        active_ = active;
        Q_EMIT changed();
    }
}

void BitchatPeople::setRouteCurrent(bool current)
{
    if (current != routeCurrent_) {
        routeCurrent_ = current;
        Q_EMIT changed();
    }
}

void BitchatPeople::setShowPeople(bool show)
{
    if (show != showPeople_) {
        showPeople_ = show;
        Q_EMIT changed();
    }
}

void BitchatPeople::setQuery(const QString &query)
{
    if (query != query_) {
        query_ = query;
        Q_EMIT changed();
    }
}

bool BitchatPeople::failed() const
{
    // shown() comes first because it also proves that runtime_ is not null.
    return shown() && runtime_->failed();
}

bool BitchatPeople::retrying() const
{
    return failed() && runtime_->retrying();
}

QVariantList BitchatPeople::people() const
{
    QVariantList out;
    if (!showPeople_ || !shown() || !asks([&] { return runtime_->modeRuntime().canRead(); })) {
        return out;
    }
    const QString query = query_.toLower();
    for (const BitchatPerson &person : runtime_->people()) {
        // The match ignores case: "AN" finds "Hanna", and an empty query keeps everyone.
        if (!query.isEmpty() && !person.nickname.toLower().contains(query)) {
            continue;
        }
        out.append(QVariantMap{{QStringLiteral("key"), QStringLiteral("bitchat-person-") + person.peerId},
                               {QStringLiteral("id"), person.peerId},
                               {QStringLiteral("nickname"), person.nickname}});
    }
    return out;
}

// retry passes false, so it does not depend on Bitchat being readable; tap passes true.
bool BitchatPeople::surface(bool readable) const
{
    if (!services_ || disposed_ || !active_ || !routeCurrent_ || !runtime_) {
        return false;
    }
    if (!asks([&] {
            return runtime_->current() && runtime_->modeRuntime().eligible() &&
                   (!readable || runtime_->modeRuntime().canRead());
        })) {
        return false;
    }
    // An unregistered application state or gate does not block the action; only a registered one
    // can refuse it.
    if (lifecycle_ && !lifecycle_->resumed()) {
        return false;
    }
    // The gate as registered now: the window's focus is read at the tap.
    const std::shared_ptr<ForegroundGate> gate = registeredOrNone<ForegroundGate>(*services_);
    return !gate || asks([&] { return gate->appHasForegroundFocus(); });
}

bool BitchatPeople::retry()
{
    if (!surface(false) || !runtime_->failed() || runtime_->retrying()) {
        return false;
    }
    // The retry runs on by itself, so true means started, not succeeded.
    wendl::runDetached(retryThen(runtime_, registeredOrNone<Haptics>(*services_)), QStringLiteral("Bitchat retry"));
    Q_EMIT changed();
    return true;
}

bool BitchatPeople::tap(const QString &id, QObject *context)
{
    if (!showPeople_ || !surface(true)) {
        return false;
    }
    // The row may be older than the runtime's list, so the id is looked up again and the nickname
    // is taken from the current entry.
    for (const BitchatPerson &person : runtime_->people()) {
        if (person.peerId != id) {
            continue;
        }
        BitchatPrivateTarget target;
        target.peerId = person.peerId;
        target.nickname = person.nickname;
        if (pageMaker_) {
            pageMaker_(context, runtime_, target);
        }
        return true;
    }
    return false;
}

} // namespace wendloper
