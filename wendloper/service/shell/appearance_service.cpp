/*
 * Holds the theme and contrast choices in memory, stores them one save at a time and follows the
 * system's contrast state. A setter changes its field and notifies listeners first, then queues
 * the write through saveChain_. System readings come from a change stream and from explicit reads;
 * both end in acceptSystemContrast, and requests_ decides which reading is the newest. close()
 * sets closed_ before it waits for the queued saves, so no setter can add another behind them.
 */
#include "service/shell/appearance_service.h"

#include "platform/preference_store.h"
#include "platform/system_contrast_source.h"

namespace wendloper {

QString themeModeName(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::system:
        return QStringLiteral("system");
    case ThemeMode::light:
        return QStringLiteral("light");
    case ThemeMode::dark:
        return QStringLiteral("dark");
    }
    Q_UNREACHABLE();
    return {};
}

std::optional<ThemeMode> themeModeFromName(const QString &name)
{
    // Compares against themeModeName, so reading and writing share one spelling. The match is
    // exact: "Dark" gives none.
    for (ThemeMode mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark}) {
        if (name == themeModeName(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}

ThemeMode AppearanceService::readMode(const PreferenceStore &store)
{
    const std::optional<QString> stored = store.getString(QLatin1String(kThemeModeKey));
    return stored ? themeModeFromName(*stored).value_or(ThemeMode::system) : ThemeMode::system;
}

bool AppearanceService::readContrast(const PreferenceStore &store)
{
    return store.getBool(QLatin1String(kHighContrastKey)).value_or(false);
}

AppearanceService::AppearanceService(PreferenceStore &store, SystemContrastSource *contrastSource)
    : store_(store), contrastSource_(contrastSource), mode_(readMode(store)), contrast_(readContrast(store))
{
}

AppearanceService::~AppearanceService()
{
    QObject::disconnect(subscription_);
}

QCoro::Task<> AppearanceService::initializeSystemContrast()
{
    if (closed_) {
        co_return;
    }
    if (!initialized_) {
        initialized_ = true;
        if (contrastSource_ && contrastSource_->hasChangeStream()) {
            subscription_ = connect(contrastSource_, &SystemContrastSource::changed, this, [this](bool value) {
                // Counts as a newer request, so a read still in flight cannot overwrite this value
                // with an older one.
                ++requests_;
                acceptSystemContrast(value);
            });
        }
    }
    co_await refreshSystemContrast();
}

QCoro::Task<> AppearanceService::refreshSystemContrast()
{
    if (closed_ || !contrastSource_) {
        co_return;
    }
    const quint64 request = ++requests_;
    std::optional<bool> answer;
    try {
        answer = co_await contrastSource_->read();
    } catch (...) {
        // A reader that fails tells nothing; the current state stands.
        co_return;
    }
    // Two overlapping reads take, say, numbers 1 and 2; when the first one answers, 1 no longer
    // equals requests_ and its answer is dropped.
    if (closed_ || request != requests_ || !answer || *answer == systemHighContrast_) {
        co_return;
    }
    acceptSystemContrast(*answer);
}

void AppearanceService::acceptSystemContrast(bool value)
{
    if (closed_ || value == systemHighContrast_) {
        return;
    }
    systemHighContrast_ = value;
    update();
}

QCoro::Task<bool> AppearanceService::enqueueSave(std::function<QCoro::Task<bool>()> save)
{
    // The new future must replace saveChain_ before the first wait; otherwise two callers would
    // wait for the same predecessor and could write out of order.
    const wendl::Future<void> previous = saveChain_;
    wendl::Completer<void> done;
    saveChain_ = done.future();
    co_await previous.settled();
    bool stored = false;
    try {
        stored = co_await save();
    } catch (...) {
        stored = false;
    }
    // Completed after a failed save too, or the next save and close() would wait forever.
    done.complete();
    co_return stored;
}

QCoro::Task<bool> AppearanceService::setMode(ThemeMode mode)
{
    if (closed_) {
        co_return false;
    }
    // An unchanged mode notifies nobody but is still saved below, so choosing it again retries a
    // save that failed.
    if (mode != mode_) {
        mode_ = mode;
        update();
    }
    PreferenceStore &store = store_;
    co_return co_await enqueueSave([&store, mode] {
        return store.setString(QLatin1String(kThemeModeKey), themeModeName(mode));
    });
}

QCoro::Task<bool> AppearanceService::setContrast(bool value)
{
    if (closed_ || !contrastOffered()) {
        co_return false;
    }
    if (value != contrast_) {
        contrast_ = value;
        update();
    }
    PreferenceStore &store = store_;
    co_return co_await enqueueSave([&store, value] { return store.setBool(QLatin1String(kHighContrastKey), value); });
}

QCoro::Task<> AppearanceService::close()
{
    if (closed_) {
        co_return;
    }
    closed_ = true;
    QObject::disconnect(subscription_);
    co_await saveChain_.settled();
    co_await AppLifecycle::onClose();
}

} // namespace wendloper
