#pragma once

// What the Bitchat room page shows and how it answers, as pure decisions over what the page read
// from its runtime and room: the state table, notices, paging buttons, the composer's place, the
// composer's length check and the mapping of failures to notices.

#include <QList>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;

inline constexpr const char16_t *kBitchatRoomHeading = u"Bitchat · #mesh";
inline constexpr qsizetype kBitchatRoomTextBytes = 2048;
inline constexpr int kBitchatLocalChoicesPage = 256;

// The transport's Bluetooth status as the page tells it apart.
enum class BitchatRoomBluetooth { ready, starting, off, denied, unavailable };

struct BitchatRoomInputs {
    bool hasRoom = false;
    bool canWrite = false;
    bool canBeVisible = false;
    bool runtimeFailed = false;
    BitchatRoomBluetooth bluetooth = BitchatRoomBluetooth::ready;
    bool hasRows = false;
    bool loadFailed = false;
    std::optional<QString> notice;
    bool busy = false;
    bool olderCursor = false;
    bool historyCursor = false;
    bool choicesCursorSet = false;
    bool nextChoicesCursor = false;
};

struct BitchatRoomShown {
    // "No public messages yet" while there are no rows (also while the first page loads).
    QString empty;
    // The status under the history, with Retry when a load failed.
    QString notice;
    bool retry = false;
    bool retryEnabled = false;
    // Why the room cannot be written to, when it cannot.
    QString connectionNotice;
    bool bluetoothRetry = false;
    bool bluetoothRetryEnabled = false;
    bool composer = false;
    bool previousPage = false;
    bool lastPage = false;
    bool firstChoicesPage = false;
    bool nextChoicesPage = false;
};

BitchatRoomShown decideBitchatRoom(const BitchatRoomInputs &inputs, const AppLocalizations &texts);

// The composer is pinned under the history only while there is no pending choice and composer
// and reading heights fit the available height.
bool bitchatRoomComposerPinned(bool pendingChoices, qreal available, qreal composerHeight, qreal readingHeight);

enum class BitchatRoomTextCheck { nothing, tooLong, send };
// Blank after trimming: nothing; over 2048 UTF-8 bytes counted on the text as typed: too long.
BitchatRoomTextCheck checkBitchatRoomText(const QString &typed);

// The notice of a failed text send: "Public rate limit" waits, a format error is too long,
// anything else is a connection failure.
QString bitchatRoomSendFailure(const std::exception_ptr &error, const AppLocalizations &texts);
// The notice of a failed choice: none while the pending-choices section tells it already.
std::optional<QString> bitchatRoomChoiceFailure(bool pendingChoices, const AppLocalizations &texts);

// A refresh keeps the view at the end only on the newest page, and there when a send asked for it,
// the history has no scroll position yet or the view was already at its end.
bool bitchatRoomKeepsEnd(bool newestPage, bool scrollToEndRequested, bool hasPosition, bool atEnd);
// What the jump to the end, a frame after such a refresh, checks again.
struct BitchatRoomJump {
    bool mounted = false;
    bool sameRoom = false;
    bool current = false;
    bool newestPage = false;
    qreal notedOffset = 0;
    qreal offset = 0;
};
// Only while the page still shows the same current room's newest page and the user has not
// scrolled since the refresh noted the offset.
bool bitchatRoomJumpsToEnd(const BitchatRoomJump &jump);

// The cursor of the next local-choices page: the last fingerprint of a full page of 256.
std::optional<QString> bitchatNextChoicesCursor(const std::vector<QString> &fingerprints);

// A row is the user's own when its "author" is a text equal to its "persona".
bool bitchatRoomRowIsOwn(const QVariantMap &row);
enum class BitchatRoomRowKind { text, voice, photo };
BitchatRoomRowKind bitchatRoomRowKind(const QVariantMap &row);

// What a history card shows for a row: "key" ("bitchat-public-message:<sequence>"), "nickname",
// "kind" ("text", "voice" or "photo"), for text the "body", for media the "open" label and
// "openEnabled" (a photo's only while images may be used; neither while busy), and the "menu"
// entries ("entry", "label"): hide, report, mute and block, none on the user's own rows.
QVariantMap bitchatRoomCard(const QVariantMap &row, bool canUseImages, bool busy, const AppLocalizations &texts);

// The rows of a people list (local-choice records keyed by "fingerprint", hidden people by
// "author"): each record not "pending" as its "nickname", its restore key under the same name, and
// the button "label": Unblock when "blocked", else Show this author again.
QVariantList bitchatRoomPeopleRows(const QVariantList &records, const QString &restoreKey,
                                   const AppLocalizations &texts);

} // namespace wendloper
