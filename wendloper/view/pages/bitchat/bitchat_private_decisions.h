#pragma once

// What the Bitchat private chat page shows and how it answers, as pure decisions over what the
// page read from its runtime, conversation, outbox and moderation: the situation table, the
// thread's cards and delivery labels, the paging cursor, the load pass's checks, the actions
// sheet's entries and its two-tap block, and the size of a draft in its JSON string form.

#include "view/pages/bitchat/bitchat_private_row.h"
#include "view/pages/bitchat/bitchat_room_decisions.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

namespace wendloper {

class AppLocalizations;

// A draft may be sent while its JSON string form (quotes and escapes included) has at most this
// many UTF-8 bytes.
inline constexpr qsizetype kBitchatPrivateTextJsonBytes = 12000;
// Rows of one page of the thread.
inline constexpr int kBitchatPrivatePageRows = 256;
inline constexpr const char16_t *kBitchatPrivateHeading = u"Bitchat · ";

// The text as a JSON string (RFC 8259): quotes, the two required escapes and every control
// character below U+0020 escaped, the short forms where there is one; every other character as
// its UTF-8 bytes, except an unpaired surrogate, which stays what it was as "\uXXXX" (a UTF-8
// conversion would turn it into another character).
QByteArray bitchatJsonString(QStringView text);
qsizetype bitchatJsonStringBytes(QStringView text);

// The conversation's consent as the page tells it apart; `none` without a conversation.
enum class BitchatPrivateConsent { none, unavailable, undecided, accepted, refused };

struct BitchatPrivateInputs {
    // `_persona` and `_noise` are both known.
    bool identityKnown = false;
    bool noiseKnown = false;
    bool historical = false;
    bool loaded = false;
    bool loadFailed = false;
    std::optional<QString> notice;
    bool busy = false;
    bool surface = false;
    bool readCapture = false;
    // The runtime runs and the persona may be visible; and whether it may be visible at all.
    bool running = false;
    bool canBeVisible = false;
    bool canUseImages = false;
    bool hasRecorder = false;
    BitchatRoomBluetooth bluetooth = BitchatRoomBluetooth::ready;
    BitchatPrivateConsent consent = BitchatPrivateConsent::none;
    bool conversationCurrent = false;
    bool requested = false;
    // A decision whose write failed.
    std::optional<bool> pendingChoice;
    bool deciding = false;
    // The oldest shown row that is incoming exists, and any row of `_rows` (hidden ones too) is.
    bool incomingShown = false;
    bool incomingRow = false;
    bool hasModeration = false;
    bool blocked = false;
    bool muted = false;
    bool moderationPending = false;
    bool hasOutbox = false;
    bool textDraft = false;
    bool voiceDraft = false;
    bool imageDraft = false;
    bool connecting = false;
    bool startFailed = false;
    bool older = false;
    bool before = false;
};

struct BitchatPrivateShown {
    // The request view instead of the thread.
    bool requestView = false;
    // The shown rows (none while the thread's identity is unknown).
    bool rows = false;
    bool moderationButtons = false;
    bool moderationEnabled = false;
    QString blockLabel;
    QString muteLabel;
    QString visibilityNotice;
    // The notice of an operation or of a failed load, with its Retry.
    QString notice;
    bool moderationRetry = false;
    bool decisionRetry = false;
    bool retryEnabled = false;
    bool previousPage = false;
    bool lastPage = false;
    bool voiceDraft = false;
    bool imageDraft = false;
    bool textDraft = false;
    bool draftEnabled = false;
    // The start button of a thread without a conversation, with the connection error above it.
    bool start = false;
    QString startLabel;
    bool startEnabled = false;
    QString startError;
    bool newConversation = false;
    bool newEnabled = false;
    // The start button of a refused conversation, which accepts it again.
    bool acceptAgain = false;
    bool acceptAgainEnabled = false;
    bool composer = false;
    bool composerEnabled = false;
    bool photoButton = false;
    bool photoEnabled = false;
    bool recordVoice = false;
};

BitchatPrivateShown decideBitchatPrivate(const BitchatPrivateInputs &inputs, const AppLocalizations &texts);

// The label under an outgoing row for its stored state index; empty for an unknown one.
QString bitchatPrivateStateLabel(int state, const AppLocalizations &texts);

// The key of one line of a row: "private-text-<sequence>-<line>".
QString bitchatPrivateLineKey(std::int64_t sequence, int line);

// The kind of a row by its stored message type; anything but voice or photo is text.
BitchatRoomRowKind bitchatPrivateRowKind(const BitchatPrivateRow &row);

// One line of a text card: "private-text-<sequence>-<line>" as its key, empty on a blank line.
struct BitchatPrivateCardLine {
    QString text;
    bool rightToLeft = false;
    QString key;
    bool operator==(const BitchatPrivateCardLine &) const = default;
};

// What the thread shows for one row: its key ("bitchat-private-message:<sequence>"), for text its
// lines, for media the open label and whether it may be opened (a photo only while images may be
// used; neither while busy), and for an outgoing row its state label.
struct BitchatPrivateCard {
    QString key;
    std::int64_t sequence = 0;
    bool outgoing = false;
    BitchatRoomRowKind kind = BitchatRoomRowKind::text;
    QString messageId;
    QList<BitchatPrivateCardLine> lines;
    QString open;
    bool openEnabled = false;
    // None on an incoming row.
    std::optional<QString> state;
    bool operator==(const BitchatPrivateCard &) const = default;
};

BitchatPrivateCard bitchatPrivateCard(const BitchatPrivateRow &row, bool canUseImages, bool busy,
                                      const AppLocalizations &texts);

// The keys of a text row's non-blank lines, in order; none for media.
QStringList bitchatPrivateLineKeys(const BitchatPrivateRow &row);

// The oldest sequence of a full page of 256 rows (oldest first), offered as the next older page.
std::optional<std::int64_t> bitchatPrivateOlderCursor(const std::vector<BitchatPrivateRow> &rows);

// The sequences of `rows`, for dropping the line keys of rows no longer shown.
std::vector<std::int64_t> bitchatPrivateSequences(const std::vector<BitchatPrivateRow> &rows);

// The oldest incoming row among `rows`, if any.
std::optional<BitchatPrivateRow> bitchatPrivateFirstIncoming(const std::vector<BitchatPrivateRow> &rows);

// A load pass's result is kept only while the pass is current: the page mounted, its generation
// the pass's and the pass's read capture holding.
struct BitchatPrivatePass {
    bool mounted = false;
    std::uint64_t generation = 0;
    std::uint64_t passGeneration = 0;
    bool guardHolds = false;
};
bool bitchatPrivatePassCurrent(const BitchatPrivatePass &pass);
// The moderation is read only while the runtime and its room are current and the account may read.
bool bitchatPrivateReadsModeration(bool runtimeCurrent, bool canRead, bool roomCurrent);

// The notice of a failed send: a format error (the plan refused the text) asks to shorten it,
// anything else is a connection failure.
QString bitchatPrivateSendFailure(const std::exception_ptr &error, const AppLocalizations &texts);

// What the send checks before planning: nothing to send, too long, or on.
enum class BitchatPrivateTextCheck { nothing, tooLong, send };
BitchatPrivateTextCheck checkBitchatPrivateText(const QString &typed);

// The first text sent in an undecided conversation that was not requested and has no incoming
// row accepts it first.
bool bitchatPrivateSendAccepts(BitchatPrivateConsent consent, bool requested, bool incomingRow);

// The actions sheet's entries for a row ("copy", "retry", "hide", "report", "unblock" or "block"),
// each a map of "id" and "label", in order; the sheet adds its own cancel tile. `copyLabel` is the
// toolkit's own label of the copy action.
QVariantList bitchatPrivateActions(const BitchatPrivateRow &row, bool accepted, bool noiseKnown, bool blocked,
                                   const AppLocalizations &texts, const QString &copyLabel);

// The sheet's taps. Each tile's handler is made for one id in one generation and acts at most
// once. While the sheet is the surface, in the same generation and nothing was chosen: "cancel",
// or any entry while the sheet's check holds, acts; "block" first asks to confirm (a new
// generation, the list narrows to "block"), and the next tap on the rebuilt "block" is chosen;
// any other entry is chosen at once. Otherwise the handler gives up for good.
class BitchatPrivateSheetTaps {
public:
    enum class Answer { ignored, confirm, chosen };
    struct Tile {
        QString id;
        std::uint64_t builtIn = 0;
        bool done = false;
    };

    Tile tile(const QString &id) const { return Tile{id, generation_}; }
    // `surface`: the sheet is the surface; `checkHolds`: the sheet's check.
    Answer tap(Tile &tile, bool surface, bool checkHolds);
    bool confirming() const { return confirming_; }
    bool chosen() const { return chosen_; }
    std::uint64_t generation() const { return generation_; }
    // The route changed or stopped being current, the application left resumed, the runtime changed.
    void moveOn() { ++generation_; }
    // The entries shown: all of them, or only "block" while confirming.
    QVariantList shown(const QVariantList &entries) const;

private:
    std::uint64_t generation_ = 0;
    bool confirming_ = false;
    bool chosen_ = false;
};

} // namespace wendloper
