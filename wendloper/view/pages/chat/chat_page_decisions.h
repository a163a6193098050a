#pragma once

#include <map>
#include <set>
#include <tuple>

// The chat page's decisions, free of any screen: which input bar shows, whether a draft goes,
// the rows of the message list (day headers, SOS updates folded into their SOS), the verify
// entry of the overflow menu and the peer's request cards.

#include "model/device.h"
#include "model/message.h"
#include "transport/ports/peer_connection_request.h"

#include <QDate>
#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;

// The input bars, as QML names them (ChatInputBar.Composer).
class ChatInputBar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("ChatInputBar only names the chat page's input bars")

public:
    enum class Bar { Composer, Nearby, Recording, Review };
    Q_ENUM(Bar)
};

using ChatInputBarKind = ChatInputBar::Bar;

// First match: recording, reviewing, a nearby peer without conversation consent, the composer.
ChatInputBarKind decideInputBar(bool recording, bool reviewing, DeviceStatus status, bool consent);

// The largest draft, measured as its JSON string form in UTF-8 before trimming.
inline constexpr qsizetype kMaxDraftJsonBytes = 12'000;

struct DraftDecision {
    enum class Kind { ignore, send, tooLong };
    Kind kind = Kind::ignore;
    // The trimmed text to send.
    QString text;
};
DraftDecision decideDraftSend(const QString &draft);

// One row of the message list, newest first.
struct ChatRow {
    // The message's position in the list the rows were built from (which must outlive them).
    qsizetype index = 0;
    const Message *message = nullptr;
    // The local day above the message, when it starts a day.
    std::optional<QDate> day;
    // "day-" and the ISO-8601 form of that day's local midnight.
    QString dayKey;
    // The later updates of this SOS, in list order.
    std::vector<Message> sosUpdates;
};

// The shown messages (`shows` is the community policy), SOS updates folded into their loaded
// SOS, a day header on the oldest row and wherever the next older row has another local day.
std::vector<ChatRow> buildChatRows(const QList<Message> &messages, const std::function<bool(const Message &)> &shows);

// The rows of a list that grows at its old end, extended by the older messages alone: a page of
// older messages costs the page, not the history. The rows equal buildChatRows over the whole list.
class ChatRows {
public:
    using Shows = std::function<bool(const Message &)>;

    // Forgets every row; the next extend builds from the list's start.
    void reset();
    // `messages` is the list last seen with older messages appended (or any list after reset()).
    // Rows point into `messages`, which must outlive them.
    void extend(const QList<Message> &messages, const Shows &shows);
    // How many positions of the list the rows cover.
    qsizetype size() const { return qsizetype(rowOf_.size()); }
    const std::vector<ChatRow> &rows() const { return rows_; }
    // The row of list position `index`, or null when it is hidden or folded into its SOS.
    const ChatRow *rowAt(qsizetype index) const;
    // Moves the rows out; the builder is reset.
    std::vector<ChatRow> take();

private:
    using SosKey = std::tuple<QString, QString, QString>;

    std::vector<ChatRow> rows_;
    // For each list position, its row in rows_ (-1: hidden or folded).
    std::vector<qsizetype> rowOf_;
    const Message *data_ = nullptr;
    std::set<SosKey> sosKeys_;
    // The folded updates of each loaded SOS, in list order.
    std::map<SosKey, std::vector<Message>> updates_;
    // The rows of each loaded SOS.
    std::map<SosKey, std::vector<std::size_t>> sosRows_;
    // Updates shown as rows of their own because their SOS is not loaded (yet).
    std::set<SosKey> orphans_;
    // The local day of the oldest row.
    std::optional<QDate> oldestDay_;
};
QString chatDayKey(QDate day);
// The header text: the day in the locale's "yMMMMEEEEd" form.
QString chatDayText(QDate day, const QString &localeName);

struct VerifyEntry {
    bool shown = false;
    // "verificationSent" while a verification runs, else "verifyDevice".
    QString textKey;
    bool enabled = false;
};
VerifyEntry decideVerifyEntry(bool verified, bool secureReady, bool verifying);

QString connectionRequestTitle(const PeerConnectionRequest &request, const AppLocalizations &texts);

struct RequestCard {
    PeerConnectionRequest request;
    bool compare = false;
    // "Verify in person" for a comparison, else the request's title.
    QString title;
};
QList<RequestCard> requestCardsFor(const QList<PeerConnectionRequest> &requests, const QString &peerId,
                                   const AppLocalizations &texts);

} // namespace wendloper
