#include "view/pages/chat/chat_page_decisions.h"

#include "l10n/generated/app_localizations.h"
#include "l10n/locale_format.h"
#include "service/messaging/message_outbox.h"

#include "core/json_text.h"

#include "features/social/nickname_rules.h"

#include <QDateTime>

#include <map>
#include <set>
#include <tuple>

namespace wendloper {

namespace {

using SosKey = std::tuple<QString, QString, QString>;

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
    std::vector<const Message *> kept;
    kept.reserve(std::size_t(messages.size()));
    std::set<SosKey> sosKeys;
    for (const Message &message : messages) {
        if (shows && !shows(message)) {
            continue;
        }
        kept.push_back(&message);
        if (message.sos) {
            sosKeys.emplace(message.uniqueId, message.fromDeviceId, message.toDeviceId);
        }
    }
    std::map<SosKey, std::vector<Message>> updates;
    std::vector<const Message *> displayed;
    displayed.reserve(kept.size());
    for (const Message *message : kept) {
        if (message->sosUpdate && message->storedAt) {
            SosKey key{message->sosUpdate->ref, message->fromDeviceId, message->toDeviceId};
            if (sosKeys.contains(key)) {
                updates[key].push_back(*message);
                continue;
            }
        }
        displayed.push_back(message);
    }
    std::vector<ChatRow> rows;
    rows.reserve(displayed.size());
    const Message *const first = messages.constData();
    // Each displayed row's local day, computed once.
    LocalDays days;
    std::optional<QDate> older;
    for (std::size_t i = 0; i < displayed.size(); ++i) {
        const Message &message = *displayed[i];
        ChatRow row{displayed[i] - first, &message, std::nullopt, {}, {}};
        const QDate day = i == 0 ? days.of(message) : *older;
        older = i + 1 < displayed.size() ? std::optional<QDate>(days.of(*displayed[i + 1])) : std::nullopt;
        if (!older || *older != day) {
            row.day = day;
            row.dayKey = chatDayKey(day);
        }
        if (message.sos) {
            const auto found = updates.find(SosKey{message.uniqueId, message.fromDeviceId, message.toDeviceId});
            if (found != updates.end()) {
                row.sosUpdates = found->second;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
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
