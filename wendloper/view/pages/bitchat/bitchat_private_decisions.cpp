/*
 * Turns what the private chat page has read into what it shows, in free functions that get their
 * inputs as arguments and keep nothing. decideBitchatPrivate fills the whole situation table in
 * one pass. bitchatPrivateCard and bitchatPrivateLineKeys number a body's lines through the same
 * splitBody and bitchatPrivateLineKey, so a key looked for while marking lines read names the line
 * that was drawn. The draft limit is measured on the output of bitchatJsonString.
 * BitchatPrivateSheetTaps is the part with state: a generation that each tile remembers, and
 * whether the sheet is confirming or has its answer.
 */
#include "view/pages/bitchat/bitchat_private_decisions.h"

#include "l10n/generated/app_localizations.h"
#include "view/widgets/bitchat/bitchat_text_lines.h"

#include "core/errors.h"

#include <algorithm>

namespace wendloper {

namespace {

// shown() finds the block entry again through kId, so it and entry() must use the same key.
const QString kId = QStringLiteral("id");
const QString kLabel = QStringLiteral("label");

// `prefix` and the decimal digits of `number`, in one allocation: every card and line of a page
// is keyed this way.
QString numbered(QStringView prefix, std::int64_t number, std::optional<int> second = std::nullopt)
{
    // Two numbers need at most 32 units: 20 for a signed 64-bit value, one dash and 11 for a
    // signed int. A third number would need the sum done again.
    char16_t digits[48];
    qsizetype length = 0;
    const auto put = [&](std::int64_t value) {
        // The digits come out last first, and the longest magnitude has 19 of them.
        char16_t reversed[20];
        int count = 0;
        // Negated digit by digit, so that the smallest value does not overflow.
        const bool negative = value < 0;
        // The loop tests at its end so that 0 still gives one digit. For -42 the remainders are -2
        // and -4, stored as '2' and '4' and copied back to front after the dash.
        do {
            const int digit = int(value % 10);
            reversed[count++] = char16_t(u'0' + (digit < 0 ? -digit : digit));
            value /= 10;
        } while (value != 0);
        if (negative) {
            digits[length++] = u'-';
        }
        while (count > 0) {
            digits[length++] = reversed[--count];
        }
    };
    put(number);
    if (second) {
        digits[length++] = u'-';
        put(*second);
    }
    // Left uninitialized because the two copies below fill all prefix.size() + length units.
    QString text(prefix.size() + length, Qt::Uninitialized);
    std::copy(prefix.begin(), prefix.end(), text.begin());
    std::copy(digits, digits + length, text.begin() + prefix.size());
    return text;
}

void appendEscape(QByteArray &out, char letter)
{
    out.append('\\');
    out.append(letter);
}

void appendUnicodeEscape(QByteArray &out, char16_t unit)
{
    static const char digits[] = "0123456789abcdef";
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.append(digits[(unit >> shift) & 0xF]);
    }
}

// Takes a whole code point, so callers join surrogate pairs first. U+00E9 becomes the two bytes C3
// A9, U+20AC the three bytes E2 82 AC and U+1F600 the four bytes F0 9F 98 80.
void appendUtf8(QByteArray &out, char32_t point)
{
    if (point < 0x80) {
        out.append(char(point));
    } else if (point < 0x800) {
        out.append(char(0xC0 | (point >> 6)));
        out.append(char(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.append(char(0xE0 | (point >> 12)));
        out.append(char(0x80 | ((point >> 6) & 0x3F)));
        out.append(char(0x80 | (point & 0x3F)));
    } else {
        out.append(char(0xF0 | (point >> 18)));
        out.append(char(0x80 | ((point >> 12) & 0x3F)));
        out.append(char(0x80 | ((point >> 6) & 0x3F)));
        out.append(char(0x80 | (point & 0x3F)));
    }
}

QVariantMap entry(const char *id, const QString &label)
{
    return QVariantMap{{kId, QString::fromLatin1(id)}, {kLabel, label}};
}

} // namespace

QByteArray bitchatJsonString(QStringView text)
{
    QByteArray out;
    // Room for the quotes and one byte per unit; a text with escapes or longer characters makes
    // the array grow.
    out.reserve(text.size() + 2);
    out.append('"');
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        // Each case with a short escape continues the for loop, so the tests after the switch see
        // only the other units.
        switch (unit) {
        case u'"':
            appendEscape(out, '"');
            continue;
        case u'\\':
            appendEscape(out, '\\');
            continue;
        case u'\b':
            appendEscape(out, 'b');
            continue;
        case u'\f':
            appendEscape(out, 'f');
            continue;
        case u'\n':
            appendEscape(out, 'n');
            continue;
        case u'\r':
            appendEscape(out, 'r');
            continue;
        case u'\t':
            appendEscape(out, 't');
            continue;
        default:
            break;
        }
        if (unit < 0x20) {
            appendUnicodeEscape(out, unit);
        } else if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
            // A pair becomes one code point: D83D DE00 gives U+1F600 in four bytes, and the extra
            // step passes over the low half. Encoding the halves one by one would give two
            // three-byte sequences that are not valid UTF-8.
            appendUtf8(out, QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            // Reached by a low half without its high one, and by a high half at the end or before
            // anything but a low one.
            appendUnicodeEscape(out, unit);
        } else {
            appendUtf8(out, unit);
        }
    }
    out.append('"');
    return out;
}

// Builds the string and takes its size, so the quotes count: the text a is 3 bytes, a single
// newline 4.
qsizetype bitchatJsonStringBytes(QStringView text)
{
    return bitchatJsonString(text).size();
}

// Starts with everything off and switches on what applies. The request view replaces the thread,
// so its early return leaves the other fields at their defaults. After it, each field is worked
// out from the inputs alone, and t supplies only wording.
BitchatPrivateShown decideBitchatPrivate(const BitchatPrivateInputs &in, const AppLocalizations &t)
{
    BitchatPrivateShown shown;
    const bool conversation = in.consent != BitchatPrivateConsent::none;
    const bool visible = in.running && in.canBeVisible;
    const bool undecided = in.consent == BitchatPrivateConsent::undecided;
    const bool accepted = in.consent == BitchatPrivateConsent::accepted;

    // A choice that is being written, or whose write failed, keeps the request view up even if the
    // consent is no longer undecided. The view also needs an incoming row that is shown, so hiding
    // the last such row ends it.
    shown.requestView = conversation && in.incomingShown && (undecided || in.pendingChoice || in.deciding);
    if (shown.requestView) {
        return shown;
    }
    shown.rows = in.identityKnown;

    // Blocking and muting go by the peer's noise, so they need that to be known but no
    // conversation.
    shown.moderationButtons = in.noiseKnown;
    shown.moderationEnabled = !in.busy;
    shown.blockLabel = in.blocked ? t.unblock() : t.block_user();
    shown.muteLabel = in.muted ? t.communityUnmute() : t.communityHideAuthor();

    // Not being allowed to be visible outranks the Bluetooth state, since switching Bluetooth on
    // would not change it. If Bluetooth is ready and the runtime still does not run, the general
    // connection text is left.
    if (!visible) {
        if (!in.canBeVisible) {
            shown.visibilityNotice = t.bitchatInvisibleNotice();
        } else {
            switch (in.bluetooth) {
            case BitchatRoomBluetooth::off:
                shown.visibilityNotice = t.bleOff();
                break;
            case BitchatRoomBluetooth::denied:
                shown.visibilityNotice = t.bleDenied();
                break;
            case BitchatRoomBluetooth::unavailable:
                shown.visibilityNotice = t.bleUnavailable();
                break;
            case BitchatRoomBluetooth::starting:
                shown.visibilityNotice = t.bleStarting();
                break;
            case BitchatRoomBluetooth::ready:
                shown.visibilityNotice = t.connectionFailed();
                break;
            }
        }
    }

    // An operation's notice covers a failed load, which shows again when the notice is cleared
    // while loadFailed is still set.
    if (in.notice) {
        shown.notice = *in.notice;
    } else if (in.loadFailed) {
        shown.notice = t.error_database();
    }
    shown.moderationRetry = in.moderationPending;
    // This Retry is for a failed decision with no incoming row shown, where the request view
    // cannot appear to take the choice again.
    shown.decisionRetry = conversation && in.pendingChoice && !in.incomingShown;
    shown.retryEnabled = !in.busy;
    shown.previousPage = in.older;
    shown.lastPage = in.before;

    shown.voiceDraft = in.voiceDraft;
    shown.imageDraft = in.imageDraft;
    shown.textDraft = in.textDraft;
    shown.draftEnabled = !in.busy;

    if (!conversation && !in.historical && !in.blocked) {
        shown.start = true;
        // Connecting counts only while visible, so an attempt left over from before does not keep
        // the working label up.
        const bool connecting = visible && in.connecting;
        if (in.startFailed) {
            shown.startError = t.error_connection();
        }
        shown.startLabel = connecting ? t.findingWorking() : t.startConversation();
        shown.startEnabled = !in.busy && !connecting && in.readCapture && visible;
    }
    if (in.historical) {
        shown.newConversation = true;
        // Does not depend on busy, because it opens another page and runs no operation on this
        // one.
        shown.newEnabled = in.surface && visible;
    }
    if (in.consent == BitchatPrivateConsent::refused) {
        shown.acceptAgain = true;
        shown.acceptAgainEnabled = !in.busy;
    }

    // An undecided conversation can be written in only when the first move is the user's own: not
    // requested and without an incoming row, hidden ones included. The first text sent then
    // accepts it.
    const bool consentAllows = accepted || (undecided && !in.requested && !in.incomingRow);
    // One unsent draft of any kind takes the composer away until it has been sent or cancelled.
    const bool drafts = in.hasOutbox && (in.textDraft || in.voiceDraft || in.imageDraft);
    shown.composer = conversation && in.loaded && !in.historical && in.conversationCurrent && consentAllows &&
                     !drafts && visible;
    if (shown.composer) {
        shown.composerEnabled = !in.busy && in.surface;
        // Photo and voice need an accepted conversation. An undecided one that may be written in
        // takes text only, as the text send is the one that accepts on its way.
        shown.photoButton = in.canUseImages && accepted;
        shown.photoEnabled = !in.busy;
        shown.recordVoice = accepted && in.hasRecorder;
    }
    return shown;
}

// States 1 and 5 share a label here but differ in bitchatPrivateActions, which offers a retry for
// 1 and not for 5.
QString bitchatPrivateStateLabel(int state, const AppLocalizations &t)
{
    switch (state) {
    case 0:
        return t.messagePendingLabel();
    case 1:
    case 5:
        return t.messageSentLabel();
    case 2:
        return t.messageDeliveredLabel();
    case 3:
        return t.messageReadLabel();
    case 4:
        return t.message_not_sent();
    default:
        return {};
    }
}

QString bitchatPrivateLineKey(std::int64_t sequence, int line)
{
    return numbered(u"private-text-", sequence, line);
}

BitchatRoomRowKind bitchatPrivateRowKind(const BitchatPrivateRow &row)
{
    switch (row.messageType) {
    case 1:
        return BitchatRoomRowKind::voice;
    case 2:
        return BitchatRoomRowKind::photo;
    default:
        return BitchatRoomRowKind::text;
    }
}

namespace {

QList<BitchatTextLine> splitBody(const QString &body)
{
    // A body of one line is that line, shared rather than copied.
    return body.contains(u'\n') ? bitchatTextLines(body)
                                : QList<BitchatTextLine>{{body, bitchatLineIsRightToLeft(body)}};
}

} // namespace

// The kind decides which fields are filled: lines stay empty for media, and open stays empty for
// text. Busy goes into openEnabled, so the page has to make the cards again when an operation
// starts or ends.
BitchatPrivateCard bitchatPrivateCard(const BitchatPrivateRow &row, bool canUseImages, bool busy,
                                      const AppLocalizations &t)
{
    BitchatPrivateCard card;
    card.key = numbered(u"bitchat-private-message:", row.sequence);
    card.sequence = row.sequence;
    card.outgoing = row.outgoing;
    card.kind = bitchatPrivateRowKind(row);
    card.messageId = row.messageId;
    switch (card.kind) {
    case BitchatRoomRowKind::text: {
        const QList<BitchatTextLine> split = splitBody(row.body);
        card.lines.reserve(split.size());
        int index = 0;
        for (const BitchatTextLine &line : split) {
            card.lines.append({line.text, line.rightToLeft,
                               line.text.trimmed().isEmpty() ? QString() : bitchatPrivateLineKey(row.sequence, index)});
            // Blank lines count too, so the number is the line's place in the body: in "a", blank,
            // "b" the keys end in -0 and -2, and the blank line has none. bitchatPrivateLineKeys
            // must count the same way.
            ++index;
        }
        break;
    }
    case BitchatRoomRowKind::voice:
        card.open = t.bitchatOpenVoiceAction();
        card.openEnabled = !busy;
        break;
    case BitchatRoomRowKind::photo:
        card.open = t.socialProfileShowPhoto();
        card.openEnabled = !busy && canUseImages;
        break;
    }
    if (row.outgoing) {
        card.state = bitchatPrivateStateLabel(row.state, t);
    }
    return card;
}

// The reading pass looks for these keys among the drawn lines. A body of nothing but blanks gives
// an empty list, and its row is then not marked read.
QStringList bitchatPrivateLineKeys(const BitchatPrivateRow &row)
{
    QStringList keys;
    if (bitchatPrivateRowKind(row) != BitchatRoomRowKind::text) {
        return keys;
    }
    int index = 0;
    for (const BitchatTextLine &line : splitBody(row.body)) {
        if (!line.text.trimmed().isEmpty()) {
            keys.append(bitchatPrivateLineKey(row.sequence, index));
        }
        ++index;
    }
    return keys;
}

// Relies on the rows being oldest first. A page of 255 rows has reached the start of the thread
// and gives none; 256 rows give the front row's sequence, since a full page cannot tell whether
// anything older exists.
std::optional<std::int64_t> bitchatPrivateOlderCursor(const std::vector<BitchatPrivateRow> &rows)
{
    if (rows.size() != std::size_t(kBitchatPrivatePageRows)) {
        return std::nullopt;
    }
    return rows.front().sequence;
}

std::vector<std::int64_t> bitchatPrivateSequences(const std::vector<BitchatPrivateRow> &rows)
{
    std::vector<std::int64_t> sequences;
    sequences.reserve(rows.size());
    for (const BitchatPrivateRow &row : rows) {
        sequences.push_back(row.sequence);
    }
    return sequences;
}

// The first match is the oldest because the rows come oldest first. The row is returned as a copy,
// so it does not depend on the vector's life.
std::optional<BitchatPrivateRow> bitchatPrivateFirstIncoming(const std::vector<BitchatPrivateRow> &rows)
{
    for (const BitchatPrivateRow &row : rows) {
        if (!row.outgoing) {
            return row;
        }
    }
    return std::nullopt;
}

bool bitchatPrivatePassCurrent(const BitchatPrivatePass &pass)
{
    return pass.mounted && pass.generation == pass.passGeneration && pass.guardHolds;
}

bool bitchatPrivateReadsModeration(bool runtimeCurrent, bool canRead, bool roomCurrent)
{
    return runtimeCurrent && canRead && roomCurrent;
}

// Rethrowing is how the type of the error is told. A null pointer throws nothing and ends with the
// connection text, like any other failure.
QString bitchatPrivateSendFailure(const std::exception_ptr &error, const AppLocalizations &t)
{
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const wendl::FormatError &) {
        return t.momentTextInvalid();
    } catch (...) {
    }
    return t.error_connection();
}

// The blank test comes first, so a very long run of spaces is nothing rather than too long. The
// limit is inclusive: 11998 ASCII letters make 12000 bytes with their quotes and pass, 11999 do
// not.
BitchatPrivateTextCheck checkBitchatPrivateText(const QString &typed)
{
    if (typed.trimmed().isEmpty()) {
        return BitchatPrivateTextCheck::nothing;
    }
    if (bitchatJsonStringBytes(typed) > kBitchatPrivateTextJsonBytes) {
        return BitchatPrivateTextCheck::tooLong;
    }
    return BitchatPrivateTextCheck::send;
}

bool bitchatPrivateSendAccepts(BitchatPrivateConsent consent, bool requested, bool incomingRow)
{
    return consent == BitchatPrivateConsent::undecided && !requested && !incomingRow;
}

QVariantList bitchatPrivateActions(const BitchatPrivateRow &row, bool accepted, bool noiseKnown, bool blocked,
                                   const AppLocalizations &t, const QString &copyLabel)
{
    const bool outgoing = row.outgoing;
    const int state = row.state;
    QVariantList entries;
    if (bitchatPrivateRowKind(row) == BitchatRoomRowKind::text) {
        entries.append(entry("copy", copyLabel));
    }
    if (outgoing && accepted && (state == 0 || state == 1 || state == 4)) {
        entries.append(entry("retry", t.retryMessageAction()));
    }
    entries.append(entry("hide", t.momentHide()));
    if (!outgoing) {
        entries.append(entry("report", t.communityReport()));
    }
    if (noiseKnown) {
        entries.append(blocked ? entry("unblock", t.unblock()) : entry("block", t.block_user()));
    }
    return entries;
}

// The tile is marked done before the other tests, so one that failed them stays spent even if the
// sheet recovers. For block, the tap in generation 0 moves to generation 1 and asks to confirm; a
// tile built in 1 then finds confirming_ set and is chosen.
BitchatPrivateSheetTaps::Answer BitchatPrivateSheetTaps::tap(Tile &tile, bool surface, bool checkHolds)
{
    if (tile.done) {
        return Answer::ignored;
    }
    tile.done = true;
    if (!surface || tile.builtIn != generation_ || chosen_) {
        return Answer::ignored;
    }
    const bool cancel = tile.id == QLatin1String("cancel");
    // Cancel passes without the sheet's check, so a sheet whose row has gone can still be
    // dismissed.
    if (!cancel && !checkHolds) {
        return Answer::ignored;
    }
    if (tile.id == QLatin1String("block") && !confirming_) {
        ++generation_;
        confirming_ = true;
        return Answer::confirm;
    }
    chosen_ = true;
    return Answer::chosen;
}

// Narrows whatever list it is given. If the entry has turned from block to unblock meanwhile, the
// list is empty and the sheet's own cancel tile is what remains.
QVariantList BitchatPrivateSheetTaps::shown(const QVariantList &entries) const
{
    if (!confirming_) {
        return entries;
    }
    QVariantList only;
    for (const QVariant &value : entries) {
        if (value.toMap().value(kId).toString() == QLatin1String("block")) {
            only.append(value);
        }
    }
    return only;
}

} // namespace wendloper
