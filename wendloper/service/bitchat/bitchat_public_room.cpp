#include "service/bitchat/bitchat_public_room.h"

#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_room_transport.h"
#include "service/storage/database_service.h"

#include "core/errors.h"
#include "features/social/social_profile_action.h"
#include "repository/database.h"

#include <algorithm>

namespace wendloper {

namespace {

bool isLowerHex(const QString &value, qsizetype digits)
{
    if (value.size() != digits) {
        return false;
    }
    return std::all_of(value.begin(), value.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

std::optional<QString> textOf(const SqliteValue &value)
{
    const auto *text = std::get_if<QString>(&value);
    return text ? std::optional<QString>(*text) : std::nullopt;
}

std::exception_ptr stateError(const char *message)
{
    return std::make_exception_ptr(wendl::StateError(QLatin1String(message)));
}

} // namespace

BitchatRoomRadio::BitchatRoomRadio(Key, std::weak_ptr<BitchatPublicRoom> room, BitchatRadioParts parts,
                                   QString personaId)
    : room_(std::move(room)), parts_(std::move(parts)), personaId_(std::move(personaId))
{
}

bool BitchatRoomRadio::current()
{
    if (retired_) {
        return false;
    }
    if (checking_) {
        retire();
        return false;
    }
    checking_ = true;
    bool holds = false;
    try {
        const std::shared_ptr<BitchatPublicRoom> room = room_.lock();
        holds = room && room->current() && wendl::askBitchatGuard(parts_.guard) && !retired_ && room->current();
    } catch (...) {
        holds = false;
    }
    checking_ = false;
    if (!holds) {
        retire();
        return false;
    }
    return true;
}

bool BitchatRoomRadio::canWrite()
{
    return current() && wendl::askBitchatGuard(parts_.writePermission) && current();
}

void BitchatRoomRadio::retire()
{
    if (const std::shared_ptr<BitchatPublicRoom> room = room_.lock()) {
        room->retireRadioNow(*this);
    } else {
        retired_ = true;
    }
}

std::shared_ptr<BitchatPublicRoom>
BitchatPublicRoom::create(QString account, std::function<void()> changed, std::function<bool()> guard,
                          DatabaseService &database, Action photoPermission,
                          std::shared_ptr<wendl::BitchatPublicCache> cache, std::function<QString()> nickname,
                          BitchatRoomRecoveryPtr recovery, BitchatRoomTransport &transport,
                          BitchatRoomIngressFactory ingress)
{
    return std::make_shared<BitchatPublicRoom>(Key(), std::move(account), std::move(changed), std::move(guard),
                                               database, std::move(photoPermission), std::move(cache),
                                               std::move(nickname), std::move(recovery), transport,
                                               std::move(ingress));
}

BitchatPublicRoom::BitchatPublicRoom(Key, QString account, std::function<void()> changed,
                                     std::function<bool()> guard, DatabaseService &database,
                                     Action photoPermission, std::shared_ptr<wendl::BitchatPublicCache> cache,
                                     std::function<QString()> nickname, BitchatRoomRecoveryPtr recovery,
                                     BitchatRoomTransport &transport, BitchatRoomIngressFactory ingress)
    : database_(database), cache_(std::move(cache)), photo_(std::move(photoPermission)),
      recovery_(std::move(recovery)), account_(std::move(account)), transport_(transport),
      nickname_(std::move(nickname)), changed_(std::move(changed)), guard_(std::move(guard)),
      ingressFactory_(std::move(ingress)), generation_(database.bitchatHistoryGeneration())
{
    const std::optional<QString> user = transport_.signedInUserId();
    if (!transport_.usesDatabase(database_) || account_.isEmpty() || !user || *user != account_) {
        wendl::raise<wendl::ArgumentError>("Public room requires its original account");
    }
    if (recovery_ && (&recovery_->database != &database_ || recovery_->account != account_)) {
        wendl::raise<wendl::ArgumentError>("Local choices require their original account");
    }
}

BitchatPublicRoom::~BitchatPublicRoom() = default;

bool BitchatPublicRoom::historyCurrent() const
{
    return database_.bitchatHistoryGeneration() == generation_;
}

bool BitchatPublicRoom::current()
{
    if (retired_) {
        return false;
    }
    if (checking_) {
        retire();
        return false;
    }
    checking_ = true;
    bool holds = false;
    try {
        holds = !database_.isClosed() && database_.bitchatHistoryGeneration() == generation_ && guard_ && guard_() &&
                historyCurrent() && !retired_;
    } catch (...) {
        holds = false;
    }
    checking_ = false;
    if (!holds) {
        retire();
        return false;
    }
    return true;
}

void BitchatPublicRoom::check()
{
    if (!current()) {
        wendl::raise<wendl::StateError>("Original public room retired");
    }
}

std::function<bool()> BitchatPublicRoom::owner()
{
    std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    return [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
}

void BitchatPublicRoom::notify()
{
    try {
        if (changed_) {
            changed_();
        }
    } catch (...) {
        // The owner's notice has no answer to give; a failing one changes nothing here.
    }
}

QString BitchatPublicRoom::persona() const
{
    return history_ ? history_->persona() : QString();
}

void BitchatPublicRoom::retire()
{
    if (retired_) {
        return;
    }
    retired_ = true;
    for (const auto &[key, loan] : loans_) {
        loan->retire();
    }
    for (const BitchatRoomRadioPtr &radio : std::vector<BitchatRoomRadioPtr>(attachments_)) {
        retireRadioNow(*radio);
    }
    active_.reset();
    for (const auto &[fingerprint, record] : records_) {
        record->retire();
    }
}

template<typename T>
wendl::Future<T> BitchatPublicRoom::job(BitchatRoomRadioPtr radio, std::function<QCoro::Task<T>()> work)
{
    wendl::Completer<void> marker;
    jobs_.add(marker.future());
    if (radio) {
        radio->jobs_.add(marker.future());
    }
    return wendl::share(runJob<T>(shared_from_this(), std::move(radio), marker, std::move(work)));
}

template<typename T>
QCoro::Task<T> BitchatPublicRoom::runJob(std::shared_ptr<BitchatPublicRoom> self, BitchatRoomRadioPtr radio,
                                         wendl::Completer<void> marker, std::function<QCoro::Task<T>()> work)
{
    std::exception_ptr error;
    std::optional<wendl::detail::Stored<T>> result;
    try {
        self->check();
        if (radio && !self->ownsRadio(radio)) {
            wendl::raise<wendl::StateError>("Original public radio retired");
        }
        if constexpr (std::is_void_v<T>) {
            co_await work();
            result.emplace();
        } else {
            result.emplace(co_await work());
        }
    } catch (...) {
        error = std::current_exception();
    }
    marker.complete();
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        T answer = std::move(*result);
        co_return answer;
    }
}

wendl::Future<void> BitchatPublicRoom::ready()
{
    if (!ready_) {
        ready_ = job<void>(nullptr, [this]() { return load(); });
    }
    return *ready_;
}

QCoro::Task<void> BitchatPublicRoom::load()
{
    auto keep = shared_from_this();
    co_await database_.bitchatHistorySettled();
    check();
    if (history_) {
        co_return;
    }
    const std::optional<QString> persona = co_await storedPersona();
    if (persona) {
        installHistory(*persona);
    }
    applyRecovery();
}

QCoro::Task<std::optional<QString>> BitchatPublicRoom::storedPersona()
{
    std::shared_ptr<Database> database = co_await database_.database();
    check();
    const QString account = account_;
    // A persona that is not text fails the install below, as any other malformed one.
    const auto read = [](const SqliteStatement &row) { return textOf(row.value(0)).value_or(QStringLiteral("-")); };
    std::optional<QString> newest = co_await database->transaction(
        [&](DatabaseTransaction &inside) -> QCoro::Task<std::optional<QString>> {
            co_return inside.connection().first(QStringLiteral("SELECT persona FROM bitchat_public_messages WHERE "
                                                               "account = ? ORDER BY sequence DESC LIMIT 1"),
                                                {account}, read);
        });
    check();
    if (newest) {
        co_return newest;
    }
    std::optional<QString> peer = co_await database->transaction(
        [&](DatabaseTransaction &inside) -> QCoro::Task<std::optional<QString>> {
            co_return inside.connection().first(
                QStringLiteral("SELECT persona FROM bitchat_peers WHERE account = ? LIMIT 1"), {account}, read);
        });
    check();
    co_return peer;
}

void BitchatPublicRoom::installHistory(const QString &persona)
{
    check();
    if (!isLowerHex(persona, 16)) {
        wendl::raise<wendl::FormatError>("Unavailable original history context");
    }
    if (history_) {
        return;
    }
    history_ = std::make_unique<BitchatHistoryStore>(account_, owner(), database_, persona);
}

BitchatRoomRadioPtr BitchatPublicRoom::attachRadio(BitchatRadioParts parts)
{
    check();
    const BitchatHistoryStore *history = parts.history.get();
    const bool matches = attachments_.empty() && parts.snapshot && parts.channel && parts.persona && history &&
                         parts.channel->snapshot() == parts.snapshot && parts.persona->snapshot() == parts.snapshot &&
                         &history->database() == &database_ && history->account() == account_ &&
                         history->persona() == hex(parts.snapshot->peerId());
    if (!matches) {
        wendl::raise<wendl::StateError>("Original public radio still owned or mismatched");
    }
    installHistory(history->persona());
    auto radio = std::make_shared<BitchatRoomRadio>(BitchatRoomRadio::Key(), weak_from_this(), parts,
                                                    hex(parts.snapshot->peerId()));
    attachments_.push_back(radio);
    active_ = radio;

    BitchatRoomIngressParts ingress;
    ingress.account = account_;
    std::weak_ptr<BitchatPublicRoom> weakRoom = weak_from_this();
    std::weak_ptr<BitchatRoomRadio> weakRadio = radio;
    ingress.admission = [weakRoom, weakRadio](const wendl::BitchatPublicEvent &event, const QString &fingerprint) {
        const auto self = weakRoom.lock();
        if (!self) {
            return wendl::Future<std::optional<wendl::BitchatGuard>>::ready(std::nullopt);
        }
        return self->admit(weakRadio, event, fingerprint);
    };
    ingress.guard = [weakRadio] {
        const auto self = weakRadio.lock();
        return self && self->current();
    };
    ingress.diagnostics = parts.diagnostics;
    ingress.keySource = parts.keySource;
    ingress.history = parts.history;
    ingress.imageService = parts.imageService;
    ingress.photoPermission = [weakRoom] {
        const auto self = weakRoom.lock();
        return self && self->canUseImages();
    };
    ingress.snapshot = parts.snapshot;
    ingress.cache = cache_;
    ingress.persona = parts.persona;
    ingress.voiceService = parts.voiceService;
    try {
        if (!ingressFactory_) {
            wendl::raise<wendl::StateError>("Original public radio still owned or mismatched");
        }
        radio->ingress_ = ingressFactory_(std::move(ingress));
        Q_ASSERT_X(radio->ingress_, "BitchatPublicRoom::attachRadio", "an ingress factory answers or throws");
    } catch (...) {
        // Nothing of the attachment runs yet: it goes at once, so that the next generation can attach.
        retireRadioNow(*radio);
        attachments_.erase(std::remove(attachments_.begin(), attachments_.end(), radio), attachments_.end());
        throw;
    }
    return radio;
}

bool BitchatPublicRoom::ownsRadio(const BitchatRoomRadioPtr &radio)
{
    return radio && active_ == radio && radio->current();
}

BitchatRoomRadioPtr BitchatPublicRoom::radioToken()
{
    return active_ && active_->current() ? active_ : nullptr;
}

void BitchatPublicRoom::retireRadioNow(BitchatRoomRadio &radio)
{
    const bool attached = std::any_of(attachments_.begin(), attachments_.end(),
                                      [&](const BitchatRoomRadioPtr &each) { return each.get() == &radio; });
    if (!attached) {
        radio.retired_ = true;
        return;
    }
    if (active_.get() == &radio) {
        active_.reset();
    }
    if (radio.retired_) {
        return;
    }
    radio.retired_ = true;
    if (radio.ingress_) {
        radio.ingress_->retire();
    }
    std::deque<wendl::Completer<void>> waiting = std::move(radio.waiting_);
    radio.waiting_.clear();
    for (wendl::Completer<void> &turn : waiting) {
        turn.fail(stateError("Original public radio retired"));
    }
}

void BitchatPublicRoom::retireRadio(const BitchatRoomRadioPtr &radio)
{
    if (radio) {
        retireRadioNow(*radio);
    }
}

wendl::Future<void> BitchatPublicRoom::closeRadio(const BitchatRoomRadioPtr &radio)
{
    if (!radio || std::find(attachments_.begin(), attachments_.end(), radio) == attachments_.end()) {
        return wendl::Future<void>::ready();
    }
    retireRadioNow(*radio);
    if (!radio->closing_) {
        radio->closing_ = wendl::share(closeRadioNow(radio));
    }
    return *radio->closing_;
}

QCoro::Task<void> BitchatPublicRoom::closeRadioNow(BitchatRoomRadioPtr radio)
{
    auto keep = shared_from_this();
    if (radio->ingress_) {
        co_await radio->ingress_->close();
    }
    while (radio->jobs_.pending() > 0) {
        co_await radio->jobs_.whenIdle();
    }
    attachments_.erase(std::remove(attachments_.begin(), attachments_.end(), radio), attachments_.end());
}

bool BitchatPublicRoom::canWrite()
{
    return current() && active_ && active_->canWrite();
}

bool BitchatPublicRoom::canUseImages()
{
    return current() && photo_ && photo_->current();
}

wendl::Future<void> BitchatPublicRoom::receive(wendl::BitchatFrame frame, QString link, wendl::BitchatGuard live,
                                               BitchatRoomRadioPtr radio)
{
    if (!ownsRadio(radio)) {
        return wendl::Future<void>::ready();
    }
    return job<void>(radio, [this, radio, frame = std::move(frame), link = std::move(link), live = std::move(live)]() {
        return receiveNow(radio, frame, link, live);
    });
}

QCoro::Task<void> BitchatPublicRoom::receiveNow(BitchatRoomRadioPtr radio, wendl::BitchatFrame frame, QString link,
                                                wendl::BitchatGuard live)
{
    auto keep = shared_from_this();
    if (radio->receiving_) {
        if (qsizetype(radio->waiting_.size()) + 1 >= kReceiveQueue) {
            wendl::raise<wendl::StateError>("Original public ingress busy");
        }
        wendl::Completer<void> turn;
        radio->waiting_.push_back(turn);
        co_await turn.future();
        if (!ownsRadio(radio)) {
            passTurn(*radio);
            wendl::raise<wendl::StateError>("Original public radio retired");
        }
    }
    radio->receiving_ = true;
    radio->receive_ = BitchatRoomRadio::Receive{live, link};
    std::exception_ptr error;
    try {
        std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
        wendl::BitchatGuard receiving = [weak, radio, live] {
            const auto self = weak.lock();
            return self && self->ownsRadio(radio) && wendl::askBitchatGuard(live);
        };
        const std::int64_t now = database_.incomingFileNow().millis();
        co_await radio->ingress_->receive(frame, now, receiving);
        co_await pruneChoices();
        if (current()) {
            notify();
        }
    } catch (...) {
        error = std::current_exception();
    }
    radio->receive_.reset();
    admitted_.clear();
    passTurn(*radio);
    if (error) {
        std::rethrow_exception(error);
    }
}

void BitchatPublicRoom::passTurn(BitchatRoomRadio &radio)
{
    if (radio.waiting_.empty()) {
        radio.receiving_ = false;
        return;
    }
    // The turn goes straight to the next waiting frame, so a later one cannot overtake it.
    wendl::Completer<void> next = radio.waiting_.front();
    radio.waiting_.pop_front();
    next.complete();
}

wendl::Future<std::optional<wendl::BitchatGuard>>
BitchatPublicRoom::admit(std::weak_ptr<BitchatRoomRadio> weakRadio, wendl::BitchatPublicEvent event,
                         QString fingerprint)
{
    using Answer = std::optional<wendl::BitchatGuard>;
    return wendl::share([](std::shared_ptr<BitchatPublicRoom> self, std::weak_ptr<BitchatRoomRadio> weakRadio,
                           wendl::BitchatPublicEvent event, QString fingerprint) -> QCoro::Task<Answer> {
        const BitchatRoomRadioPtr radio = weakRadio.lock();
        if (!radio || !radio->receive_ || !radio->current() || !wendl::askBitchatGuard(radio->receive_->live)) {
            co_return std::nullopt;
        }
        const BitchatRoomRadio::Receive receive = *radio->receive_;
        const bool post =
            event.kind == wendl::BitchatPublicKind::message || event.kind == wendl::BitchatPublicKind::file;
        if (!self->transport_.claimBitchatPublicIngress(fingerprint, post, receive.link)) {
            co_return std::nullopt;
        }
        self->admitted_.insert(fingerprint);
        RecordPtr record;
        try {
            record = co_await self->moderation(fingerprint);
        } catch (...) {
            // A record that cannot be read counts as blocked.
            co_return std::nullopt;
        }
        if (!radio->current() || !wendl::askBitchatGuard(receive.live) || record->blocked()) {
            co_return std::nullopt;
        }
        wendl::BitchatGuard access = record->captureAccess();
        const QString author = hex(event.frame.sender());
        self->mapAuthor(author, fingerprint);
        if (event.kind == wendl::BitchatPublicKind::announce && event.announcement) {
            self->authorNicknames_[author] = event.announcement->nickname();
        }
        wendl::BitchatGuard live = receive.live;
        wendl::BitchatGuard commit = [weakRadio, live, access] {
            const auto held = weakRadio.lock();
            return held && held->current() && wendl::askBitchatGuard(live) && wendl::askBitchatGuard(access);
        };
        co_return Answer(std::move(commit));
    }(shared_from_this(), std::move(weakRadio), std::move(event), std::move(fingerprint)));
}

wendl::Future<BitchatRoomHistoryPage> BitchatPublicRoom::page(std::optional<std::int64_t> before)
{
    return job<BitchatRoomHistoryPage>(nullptr, [this, before]() { return pageNow(before); });
}

QCoro::Task<BitchatRoomHistoryPage> BitchatPublicRoom::pageNow(std::optional<std::int64_t> before)
{
    auto keep = shared_from_this();
    co_await ready();
    check();
    BitchatRoomHistoryPage page;
    if (!history_) {
        co_return page;
    }
    const BitchatHistoryPage rows = co_await history_->publicPage(before, owner());
    pageAuthors_.clear();
    for (const BitchatHistoryRow &row : rows) {
        if (const std::optional<QString> author = textOf(row.value(QStringLiteral("author")))) {
            pageAuthors_.insert(*author);
        }
    }
    for (const BitchatHistoryRow &row : rows) {
        const std::optional<QString> author = textOf(row.value(QStringLiteral("author")));
        if (!author) {
            continue;
        }
        authorNicknames_[*author] = textOf(row.value(QStringLiteral("nickname"))).value_or(QString());
        // A stored author that is not a peer id names nobody, so its rows stay hidden.
        if (ownRow(row) || authorChoice(*author) || !isLowerHex(*author, 16)) {
            continue;
        }
        if (!history_) {
            wendl::raise<wendl::StateError>("No original local history context");
        }
        const std::optional<BitchatHistoryRow> peer = co_await history_->publicAuthor(*author, owner());
        if (!current()) {
            wendl::raise<wendl::StateError>("Original public room retired");
        }
        const std::optional<QString> noise = peer ? textOf(peer->value(QStringLiteral("noise"))) : std::nullopt;
        if (noise) {
            co_await learnAuthor(*noise);
            mapAuthor(*author, *noise);
        }
    }
    check();
    co_await pruneChoices();
    for (const BitchatHistoryRow &row : rows) {
        const std::optional<QString> author = textOf(row.value(QStringLiteral("author")));
        const RecordPtr record = author ? authorChoice(*author) : nullptr;
        if (ownRow(row) || (record && !record->blocked() && !record->muted())) {
            page.rows.push_back(row);
        }
    }
    if (!rows.empty()) {
        const SqliteValue sequence = rows.front().value(QStringLiteral("sequence"));
        if (const auto *number = std::get_if<std::int64_t>(&sequence)) {
            page.sequence = *number;
        }
    }
    page.more = qsizetype(rows.size()) == kPageRows;
    co_return page;
}

wendl::Future<void> BitchatPublicRoom::hide(QString messageId, bool hidden, Action action)
{
    return job<void>(nullptr, [this, messageId, hidden, action]() -> QCoro::Task<void> {
        auto keep = shared_from_this();
        if (!action || !action->claim()) {
            wendl::raise<wendl::StateError>("Original hide action retired");
        }
        revealEpoch_ = wendl::newBitchatToken();
        notify();
        if (!history_) {
            wendl::raise<wendl::StateError>("No original local history context");
        }
        std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
        co_await history_->hidePublic(messageId, hidden, [weak, action] {
            const auto self = weak.lock();
            return self && self->current() && action->current();
        });
        if (current()) {
            notify();
        }
    });
}

bool BitchatPublicRoom::ownRow(const BitchatHistoryRow &row)
{
    const std::optional<QString> author = textOf(row.value(QStringLiteral("author")));
    const std::optional<QString> persona = textOf(row.value(QStringLiteral("persona")));
    return author && persona && *author == *persona;
}

QString BitchatPublicRoom::hex(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

wendl::Future<void> BitchatPublicRoom::close()
{
    if (!closing_) {
        closing_ = wendl::share(closeNow());
    }
    return *closing_;
}

QCoro::Task<void> BitchatPublicRoom::closeNow()
{
    auto keep = shared_from_this();
    retire();
    for (const BitchatRoomRadioPtr &radio : std::vector<BitchatRoomRadioPtr>(attachments_)) {
        co_await closeRadio(radio);
    }
    while (jobs_.pending() > 0) {
        co_await jobs_.whenIdle();
    }
    while (!loans_.empty()) {
        const std::shared_ptr<BitchatModerationLoan> loan = loans_.begin()->second;
        co_await loan->released();
        loans_.erase(loan.get());
    }
    std::vector<wendl::Future<void>> closing;
    for (const auto &[fingerprint, record] : records_) {
        closing.push_back(record->close());
    }
    for (const wendl::Future<void> &each : closing) {
        co_await each;
    }
    if (history_) {
        co_await history_->close();
    }
    closed_ = true;
}

// The author and publishing sides' jobs, built in their own files.
template wendl::Future<void> BitchatPublicRoom::job<void>(BitchatRoomRadioPtr, std::function<QCoro::Task<void>()>);
template wendl::Future<qsizetype> BitchatPublicRoom::job<qsizetype>(BitchatRoomRadioPtr,
                                                                    std::function<QCoro::Task<qsizetype>()>);
template wendl::Future<std::vector<BitchatLocalChoice>>
BitchatPublicRoom::job<std::vector<BitchatLocalChoice>>(BitchatRoomRadioPtr,
                                                        std::function<QCoro::Task<std::vector<BitchatLocalChoice>>()>);

} // namespace wendloper
