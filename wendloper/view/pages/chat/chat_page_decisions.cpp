#include "view/pages/chat/chat_page_decisions.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "service/messaging/message_outbox.h"

#include "core/json_text.h"

#include "features/social/nickname_rules.h"

#include <QDateTime>

#include <algorithm>

#include <map>
#include <set>
#include <tuple>

namespace wendloper {

namespace {

QDate localDay(const Message &message)
{
    return message.dateTime.toDateTime().toLocalTime().date();
}

// Neighbouring rows mostly share a local day, so the last day's bounds are kept and the time zone
// is asked once per day rather than once per row.
class LocalDays {
public:
    QDate of(const Message &message)
    {
        const std::int64_t at = message.dateTime.millis();
        if (at < from_ || at >= to_) {
            day_ = localDay(message);
            from_ = day_.startOfDay().toMSecsSinceEpoch();
            to_ = day_.addDays(1).startOfDay().toMSecsSinceEpoch();
        }
        return day_;
    }

private:
    QDate day_;
    std::int64_t from_ = 0;
    std::int64_t to_ = 0;
};

} // namespace

ChatInputBarKind decideInputBar(bool recording, bool reviewing, DeviceStatus status, bool consent)
{
    if (recording) {
        return ChatInputBarKind::Recording;
    }
    if (reviewing) {
        return ChatInputBarKind::Review;
    }
    if (status == DeviceStatus::nearby && !consent) {
        return ChatInputBarKind::Nearby;
    }
    return ChatInputBarKind::Composer;
}

DraftDecision decideDraftSend(const QString &draft)
{
    const QString trimmed = draft.trimmed();
    if (trimmed.isEmpty()) {
        return {};
    }
    if (wendl::json::textBytes(draft) > kMaxDraftJsonBytes) {
        return {DraftDecision::Kind::tooLong, {}};
    }
    return {DraftDecision::Kind::send, trimmed};
}

QString chatDayKey(QDate day)
{
    return QStringLiteral("day-") + QDateTime(day, QTime(0, 0)).toString(Qt::ISODateWithMs);
}

QString chatDayText(QDate day, const QString &localeName)
{
    return LocaleFormat::formatDate(QStringLiteral("yMMMMEEEEd"), localeName, QDateTime(day, QTime(12, 0)));
}

std::vector<ChatRow> buildChatRows(const QList<Message> &messages, const std::function<bool(const Message &)> &shows)
{
    ChatRows rows;
    rows.extend(messages, shows);
    return rows.take();
}

void ChatRows::reset()
{
    rows_.clear();
    rowOf_.clear();
    data_ = nullptr;
    sosKeys_.clear();
    updates_.clear();
    sosRows_.clear();
    orphans_.clear();
    oldestDay_.reset();
}

std::vector<ChatRow> ChatRows::take()
{
    std::vector<ChatRow> taken = std::move(rows_);
    reset();
    return taken;
}

const ChatRow *ChatRows::rowAt(qsizetype index) const
{
    if (index < 0 || index >= size()) {
        return nullptr;
    }
    const qsizetype row = rowOf_[std::size_t(index)];
    return row >= 0 ? &rows_[std::size_t(row)] : nullptr;
}

void ChatRows::extend(const QList<Message> &messages, const Shows &shows)
{
    if (messages.size() < size()) {
        reset();
    }
    // The list may have moved while it grew.
    if (messages.constData() != data_) {
        for (ChatRow &row : rows_) {
            row.message = &messages[row.index];
        }
        data_ = messages.constData();
    }
    qsizetype from = size();
    const qsizetype end = messages.size();
    if (from == end) {
        return;
    }
    std::vector<char> shown;
    std::set<SosKey> newKeys;
    const auto scan = [&] {
        shown.assign(std::size_t(end - from), 0);
        newKeys.clear();
        for (qsizetype i = from; i < end; ++i) {
            const Message &message = messages[i];
            if (shows && !shows(message)) {
                continue;
            }
            shown[std::size_t(i - from)] = 1;
            if (message.sos) {
                newKeys.emplace(message.uniqueId, message.fromDeviceId, message.toDeviceId);
            }
        }
    };
    scan();
    // An older SOS folds updates already shown as rows of their own: the rows above it change.
    if (std::ranges::any_of(newKeys, [this](const SosKey &key) { return orphans_.contains(key); })) {
        reset();
        data_ = messages.constData();
        from = 0;
        scan();
    }
    sosKeys_.insert(newKeys.begin(), newKeys.end());
    rowOf_.resize(std::size_t(end), -1);
    std::vector<const Message *> displayed;
    std::set<SosKey> grown;
    for (qsizetype i = from; i < end; ++i) {
        if (!shown[std::size_t(i - from)]) {
            continue;
        }
        const Message &message = messages[i];
        if (message.sosUpdate && message.storedAt) {
            SosKey key{message.sosUpdate->ref, message.fromDeviceId, message.toDeviceId};
            if (sosKeys_.contains(key)) {
                updates_[key].push_back(message);
                grown.insert(std::move(key));
                continue;
            }
            orphans_.insert(std::move(key));
        }
        displayed.push_back(&message);
    }
    // Older updates of an SOS already listed.
    for (const SosKey &key : grown) {
        if (const auto found = sosRows_.find(key); found != sosRows_.end()) {
            for (const std::size_t row : found->second) {
                rows_[row].sosUpdates = updates_[key];
            }
        }
    }
    if (displayed.empty()) {
        return;
    }
    const Message *const first = messages.constData();
    // Each displayed row's local day, computed once.
    LocalDays days;
    QDate day = days.of(*displayed.front());
    // The oldest row so far keeps its header only if the next older row has another day.
    if (!rows_.empty() && oldestDay_ == day) {
        rows_.back().day.reset();
        rows_.back().dayKey.clear();
    }
    rows_.reserve(rows_.size() + displayed.size());
    for (std::size_t i = 0; i < displayed.size(); ++i) {
        const Message &message = *displayed[i];
        ChatRow row{displayed[i] - first, &message, std::nullopt, {}, {}};
        const std::optional<QDate> older =
            i + 1 < displayed.size() ? std::optional<QDate>(days.of(*displayed[i + 1])) : std::nullopt;
        if (!older || *older != day) {
            row.day = day;
            row.dayKey = chatDayKey(day);
        }
        if (message.sos) {
            const SosKey key{message.uniqueId, message.fromDeviceId, message.toDeviceId};
            if (const auto found = updates_.find(key); found != updates_.end()) {
                row.sosUpdates = found->second;
            }
            sosRows_[key].push_back(rows_.size());
        }
        rowOf_[std::size_t(row.index)] = qsizetype(rows_.size());
        rows_.push_back(std::move(row));
        oldestDay_ = day;
        if (older) {
            day = *older;
        }
    }
}

VerifyEntry decideVerifyEntry(bool verified, bool secureReady, bool verifying)
{
    VerifyEntry entry;
    entry.shown = !verified;
    entry.textKey = verifying ? QStringLiteral("verificationSent") : QStringLiteral("verifyDevice");
    entry.enabled = entry.shown && secureReady && !verifying;
    return entry;
}

QString connectionRequestTitle(const PeerConnectionRequest &request, const AppLocalizations &texts)
{
    const QString name = wendl::isolatedNickname(request.name());
    if (request.inCompareStage()) {
        return texts.verificationRequestTitle(name);
    }
    if (request.connectOnly()) {
        return texts.conversationConnectTitle(name);
    }
    if (request.outgoing()) {
        return texts.conversationOutgoingTitle(name);
    }
    return texts.conversationRequestTitle(name);
}

QList<RequestCard> requestCardsFor(const QList<PeerConnectionRequest> &requests, const QString &peerId,
                                   const AppLocalizations &texts)
{
    QList<RequestCard> cards;
    for (const PeerConnectionRequest &request : requests) {
        if (request.peerId() != peerId) {
            continue;
        }
        const bool compare = request.inCompareStage();
        cards.append({request, compare, compare ? texts.verifyDevice() : connectionRequestTitle(request, texts)});
    }
    return cards;
}

} // namespace wendloper
