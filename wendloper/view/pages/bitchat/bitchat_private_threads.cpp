/*
 * Loads one page of stored private threads from the Bitchat runtime and turns it into tiles.
 * Runtime notices, paging and tab changes go through `_changed`, which renews a lapsed read guard
 * and keeps a single `refreshLoop` running; the loop awaits a page, stores it and emits `changed`,
 * after which `rows` builds the maps afresh. `generation_` ties loads and taps to the list they
 * began with: a lapsed guard, hiding the tab and disposal each raise it, so older answers and
 * tiles are refused. Search text, route state and hidden-message changes re-emit without loading.
 */
#include "view/pages/bitchat/bitchat_private_threads.h"

#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "platform/foreground_gate.h"
#include "service/account/community_policy_service.h"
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

// Runs a yes-or-no question and takes a thrown exception as no, so a failing guard or runtime
// hides data instead of throwing into a binding or a tap.
template<typename Read>
bool asks(Read read)
{
    try {
        return read();
    } catch (...) {
        return false;
    }
}

// Digits, spaces and most punctuation fall in the gaps between these ranges, as do the signs 0xD7
// and 0xF7, so they decide nothing. The range from 0x2C00 to 0xFB1C also spans the surrogates,
// which the caller has to exclude.
bool strongOrMark(char32_t c)
{
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2B8) || (c >= 0x300 && c <= 0x590) ||
           (c >= 0x800 && c <= 0x1FFF) || (c >= 0x2C00 && c <= 0xFB1C) || (c >= 0xFDFE && c <= 0xFE6F) ||
           (c >= 0xFEFD && c <= 0xFFFF);
}

bool rightToLeftChar(char32_t c)
{
    return (c >= 0x591 && c <= 0x7FF) || (c >= 0xFB1D && c <= 0xFDFD) || (c >= 0xFE70 && c <= 0xFEFC);
}

// A column that holds no string reads as empty; `number` likewise gives 0 for one that holds no
// integer, which `rows` then treats as a text message.
QString text(const BitchatHistoryRow &row, const char *column)
{
    const SqliteValue value = row.value(QString::fromLatin1(column));
    const QString *held = std::get_if<QString>(&value);
    return held ? *held : QString();
}

std::int64_t number(const BitchatHistoryRow &row, const char *column)
{
    const SqliteValue value = row.value(QString::fromLatin1(column));
    const std::int64_t *held = std::get_if<std::int64_t>(&value);
    return held ? *held : 0;
}

// `rows` hands this key out and `tap` computes it again to find the row, so both must use the same
// form: persona "ab" and noise "cd" give "bitchat-thread:ab:cd".
QString threadKey(const BitchatHistoryRow &row)
{
    return QStringLiteral("bitchat-thread:") + text(row, "persona") + QLatin1Char(':') + text(row, "noise");
}

} // namespace

// The first deciding character wins. "12 שלום" skips the digits and the space and is right to
// left, "Hi שלום" stops at H and is not. Empty text, or text with no deciding character, gives
// false.
bool bitchatPreviewIsRightToLeft(QStringView text)
{
    // Per UTF-16 unit: every range of the rule lies inside the Basic Multilingual Plane, and a
    // surrogate is neither.
    for (const QChar unit : text) {
        const char32_t c = unit.unicode();
        if (rightToLeftChar(c)) {
            return true;
        }
        if (strongOrMark(c) && !unit.isSurrogate()) {
            return false;
        }
    }
    return false;
}

// The guard starts out refusing, so the first `_changed` after attaching captures a real one.
BitchatPrivateThreads::BitchatPrivateThreads(QObject *parent)
    : QObject(parent), readGuard_([] { return false; })
{
}

BitchatPrivateThreads::~BitchatPrivateThreads()
{
    dispose();
}

void BitchatPrivateThreads::begin()
{
    if (services_ || disposed_) {
        return;
    }
    PageModel::attach(this, lcPages, "Failed to attach the Bitchat private threads to their services:",
                      [&](AppServices &services) {
                          std::shared_ptr<const AppLocalizations> texts = AppLocalizations::of(this);
                          attach(services, registeredOrNone<BitchatDiscoveryRuntime>(services),
                                 texts ? texts : lookupAppLocalizations(u"en"));
                      });
}

void BitchatPrivateThreads::attach(AppServices &services, std::shared_ptr<BitchatDiscoveryRuntime> runtime,
                                   std::shared_ptr<const AppLocalizations> texts)
{
    if (services_ || disposed_) {
        return;
    }
    services_ = &services;
    texts_ = std::move(texts);
    lifecycle_ = registeredOrNone<ApplicationState>(services);
    policy_ = registeredOrNone<CommunityPolicyService>(services);
    if (policy_) {
        // Wired straight to the signal: `rows` asks the policy again on every read, so a changed
        // hidden set needs no new load.
        hiddenSubscription_ = connect(policy_.get(), &CommunityPolicyService::hiddenBitchatIdsChanged, this,
                                      &BitchatPrivateThreads::changed);
    }
    if (lifecycle_) {
        connect(lifecycle_.get(), &ApplicationState::resumedChanged, this, &BitchatPrivateThreads::changed);
    }
    runtime_ = std::move(runtime);
    listen();
    _changed();
}

// Drops the old connections first, since `setRuntime` calls this again and the former runtime must
// no longer trigger refreshes.
void BitchatPrivateThreads::listen()
{
    disconnect(runtimeSubscription_);
    disconnect(modeSubscription_);
    if (!runtime_) {
        return;
    }
    runtimeSubscription_ = connect(runtime_.get(), &AppLifecycle::changed, this, [this] { _changed(); });
    modeSubscription_ = connect(&runtime_->modeRuntime(), &AppLifecycle::changed, this, [this] { _changed(); });
}

void BitchatPrivateThreads::setRuntime(std::shared_ptr<BitchatDiscoveryRuntime> runtime)
{
    if (!services_ || disposed_ || runtime == runtime_) {
        return;
    }
    runtime_ = std::move(runtime);
    listen();
    // A refusing guard makes `_changed` take its reset path: rows and cursors of the old runtime
    // go, the generation rises and a guard of the new runtime is captured.
    readGuard_ = [] { return false; };
    _changed();
}

void BitchatPrivateThreads::dispose()
{
    if (disposed_) {
        return;
    }
    disposed_ = true;
    // A load still awaiting its page now fails its validity check. The loop holds its own
    // reference to the runtime, so releasing ours here does not pull it away mid-call.
    ++generation_;
    disconnect(runtimeSubscription_);
    disconnect(modeSubscription_);
    disconnect(hiddenSubscription_);
    runtime_.reset();
}

const AppLocalizations &BitchatPrivateThreads::texts() const
{
    static const std::shared_ptr<const AppLocalizations> english = lookupAppLocalizations(u"en");
    return texts_ ? *texts_ : *english;
}

bool BitchatPrivateThreads::guardHolds() const
{
    return asks([&] { return readGuard_(); });
}

bool BitchatPrivateThreads::shown() const
{
    if (!services_ || disposed_ || !runtime_) {
        return false;
    }
    // The guard is asked here too, so rows disappear from bindings as soon as it lapses, even
    // before `_changed` clears them.
    return asks([&] { return runtime_->current() && runtime_->modeRuntime().canRead(); }) && guardHolds();
}

void BitchatPrivateThreads::setActive(bool active)
{
    if (active == active_) {
        return;
    }
    active_ = active;
    if (!active) {
        // Taps and answers of the visible tab count for nothing once it is hidden.
        ++generation_;
    }
    // Needed on hiding as well: the raised generation discards a load in flight, and this asks the
    // loop for another pass.
    _changed();
}

void BitchatPrivateThreads::setRouteCurrent(bool current)
{
    if (current == routeCurrent_) {
        return;
    }
    routeCurrent_ = current;
    Q_EMIT changed();
}

void BitchatPrivateThreads::setQuery(const QString &query)
{
    if (query == query_) {
        return;
    }
    query_ = query;
    Q_EMIT changed();
}

QString BitchatPrivateThreads::ownerId() const
{
    return runtime_ ? runtime_->modeRuntime().accountId() : QString();
}

bool BitchatPrivateThreads::hidden(const BitchatHistoryRow &row) const
{
    // Without a policy service no message counts as hidden.
    if (!policy_) {
        return false;
    }
    const QString id = CommunityPolicyService::bitchatContentId(
        text(row, "message_id"), text(row, "noise"), number(row, "outgoing") == 1, ownerId(),
        text(row, "persona"));
    return policy_->isBitchatHidden(id);
}

QVariantList BitchatPrivateThreads::rows() const
{
    QVariantList out;
    if (!shown()) {
        return out;
    }
    const AppLocalizations &t = texts();
    const QString query = query_.toLower();
    for (const BitchatHistoryRow &row : rows_) {
        const QString nickname = text(row, "nickname");
        // Filters the loaded page alone, ignoring case; threads on other pages are not searched.
        // An empty nickname matches no query, though its tile is titled "Bitchat".
        if (!query.isEmpty() && !nickname.toLower().contains(query)) {
            continue;
        }
        QString preview;
        bool rightToLeft = false;
        // A hidden message keeps its thread in the list and just leaves the preview empty.
        if (!hidden(row)) {
            switch (number(row, "message_type")) {
            case int(BitchatStoredKind::voice):
                preview = t.voiceMessageLabel();
                break;
            case int(BitchatStoredKind::image):
                preview = t.socialProfilePhoto();
                break;
            default:
                preview = text(row, "body");
                rightToLeft = bitchatPreviewIsRightToLeft(preview);
                break;
            }
        }
        out.append(QVariantMap{
            {QStringLiteral("key"), threadKey(row)},
            {QStringLiteral("title"), nickname.isEmpty() ? QStringLiteral("Bitchat") : nickname},
            {QStringLiteral("subtitle"), QStringLiteral("Bitchat \u00B7 ") + t.unverifiedContact()},
            {QStringLiteral("preview"), preview},
            {QStringLiteral("previewRightToLeft"), rightToLeft},
            {QStringLiteral("persona"), text(row, "persona")},
            {QStringLiteral("noise"), text(row, "noise")},
            {QStringLiteral("generation"), generation_},
        });
    }
    return out;
}

void BitchatPrivateThreads::_changed()
{
    if (!services_ || disposed_) {
        return;
    }
    if (!guardHolds()) {
        ++generation_;
        readGuard_ = runtime_ ? runtime_->capturePrivateRead() : std::function<bool()>([] { return false; });
        rows_.clear();
        shownCursor_.reset();
        nextCursor_.reset();
    }
    refreshWanted_ = true;
    Q_EMIT changed();
    if (!looping_) {
        // Set before the loop starts, because the loop can finish without suspending and clears
        // the flag itself; setting it afterwards would leave it stuck and block later refreshes.
        looping_ = true;
        wendl::runDetached(refreshLoop(), QStringLiteral("Bitchat private threads refresh"));
    }
}

QCoro::Task<> BitchatPrivateThreads::refreshLoop()
{
    const QPointer<BitchatPrivateThreads> self(this);
    while (true) {
        // Cleared before the state is copied, so a notice or page change that arrives during the
        // await leads to another pass with the new cursor.
        refreshWanted_ = false;
        const std::function<bool()> guard = readGuard_;
        const int generation = generation_;
        const std::optional<std::int64_t> cursor = shownCursor_;
        const std::shared_ptr<BitchatDiscoveryRuntime> runtime = runtime_;
        if (!runtime || !asks(guard)) {
            break;
        }
        const auto valid = [self, generation, guard] {
            return self && !self->disposed_ && self->generation_ == generation && asks(guard);
        };
        bool failed = false;
        BitchatHistoryPage page;
        try {
            page = co_await wendl::toTask(runtime->privateThreads(cursor, valid));
        } catch (...) {
            failed = true;
        }
        // `self` is tested first: the object may have been destroyed during the await, and reading
        // `disposed_` would then touch freed memory.
        if (!self || disposed_) {
            co_return;
        }
        if (valid()) {
            if (failed) {
                // The previous rows and cursors stay, so a failed refresh does not empty the list.
                loadFailed_ = true;
            } else {
                // A full page of 256 suggests more, so its last sequence becomes the next cursor;
                // 255 rows end the list. Exactly 256 threads in total still offer a next page.
                // This has to be read before `page` is moved away.
                nextCursor_ = page.size() == std::size_t(pageRows)
                                  ? std::optional<std::int64_t>(number(page.back(), "sequence"))
                                  : std::nullopt;
                rows_ = std::move(page);
                loadFailed_ = false;
            }
            Q_EMIT changed();
        }
        if (!refreshWanted_) {
            break;
        }
    }
    if (self) {
        looping_ = false;
        Q_EMIT changed();
    }
}

bool BitchatPrivateThreads::_surface() const
{
    if (!services_ || disposed_ || !active_ || !routeCurrent_ || !runtime_) {
        return false;
    }
    if (!guardHolds()) {
        return false;
    }
    // A missing lifecycle or focus gate does not block taps; a gate that throws does.
    if (lifecycle_ && !lifecycle_->resumed()) {
        return false;
    }
    // The gate as registered now: the window's focus is read at the tap.
    const std::shared_ptr<ForegroundGate> gate = registeredOrNone<ForegroundGate>(*services_);
    return !gate || asks([&] { return gate->appHasForegroundFocus(); });
}

bool BitchatPrivateThreads::nextPage()
{
    if (!_surface() || !nextCursor_) {
        return false;
    }
    // The old rows stay on screen until the new page arrives, since the guard and generation are
    // unchanged.
    shownCursor_ = nextCursor_;
    _changed();
    return true;
}

bool BitchatPrivateThreads::firstPage()
{
    if (!_surface() || !shownCursor_) {
        return false;
    }
    shownCursor_.reset();
    _changed();
    return true;
}

bool BitchatPrivateThreads::tap(const QString &key, int generation, QObject *context)
{
    // A tile built before the list was reset carries an older number and opens nothing. An
    // ordinary refresh keeps the number, so the key is looked up again and a thread that has left
    // the page gives false.
    if (generation != generation_ || !_surface()) {
        return false;
    }
    for (const BitchatHistoryRow &row : rows_) {
        if (threadKey(row) != key) {
            continue;
        }
        BitchatPrivateTarget target;
        target.noise = text(row, "noise");
        target.peerId = target.noise.left(16);
        target.nickname = text(row, "nickname");
        target.persona = text(row, "persona");
        if (pageMaker_) {
            pageMaker_(context, runtime_, target);
        }
        return true;
    }
    return false;
}

} // namespace wendloper
