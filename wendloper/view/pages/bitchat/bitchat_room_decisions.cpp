/*
 * Turns facts the room page has already read into what it shows and how it answers, with no state
 * kept between calls. decideBitchatRoom works on one snapshot of inputs and fills one result,
 * while the smaller functions settle single questions such as whether a text may be sent or
 * whether the view follows the end. History rows arrive as maps with the column names as keys; the
 * row helpers classify them and bitchatRoomCard builds on those helpers. Texts come from the
 * localizations passed in, so the same inputs and texts give the same answer.
 */
#include "view/pages/bitchat/bitchat_room_decisions.h"

#include "l10n/generated/app_localizations.h"

#include "core/errors.h"
#include "core/utf8.h"

namespace wendloper {

BitchatRoomShown decideBitchatRoom(const BitchatRoomInputs &in, const AppLocalizations &t)
{
    BitchatRoomShown shown;
    if (!in.hasRows) {
        shown.empty = t.areaEmpty();
    }
    if (in.notice) {
        shown.notice = *in.notice;
        shown.retry = in.loadFailed;
        // Retry stays visible but disabled while the page is busy, so the button does not vanish
        // during another operation.
        shown.retryEnabled = in.loadFailed && !in.busy;
    }
    shown.previousPage = in.olderCursor;
    shown.lastPage = in.historyCursor;
    shown.firstChoicesPage = in.choicesCursorSet;
    shown.nextChoicesPage = in.nextChoicesCursor;
    // A writable room ends the decision here, so the connection notice and the Bluetooth retry
    // keep their empty defaults even if the Bluetooth status is off.
    if (in.hasRoom && in.canWrite) {
        shown.composer = true;
        return shown;
    }
    const bool bluetoothDown = in.bluetooth == BitchatRoomBluetooth::off ||
                               in.bluetooth == BitchatRoomBluetooth::denied ||
                               in.bluetooth == BitchatRoomBluetooth::unavailable;
    // The causes are ranked: a missing room hides the visibility notice, and that hides the
    // Bluetooth status. With a room, canBeVisible false and Bluetooth off, the user reads the
    // invisible notice and not bleOff.
    if (!in.hasRoom) {
        shown.connectionNotice = t.connectionFailed();
    } else if (!in.canBeVisible) {
        shown.connectionNotice = t.bitchatInvisibleNotice();
    } else {
        switch (in.bluetooth) {
        case BitchatRoomBluetooth::off:
            shown.connectionNotice = t.bleOff();
            break;
        case BitchatRoomBluetooth::denied:
            shown.connectionNotice = t.bleDenied();
            break;
        case BitchatRoomBluetooth::unavailable:
            shown.connectionNotice = t.bleUnavailable();
            break;
        case BitchatRoomBluetooth::starting:
            shown.connectionNotice = t.bleStarting();
            break;
        // Bluetooth works and the room still refuses writing, so only the general connection text
        // is left to show.
        case BitchatRoomBluetooth::ready:
            shown.connectionNotice = t.connectionFailed();
            break;
        }
    }
    // The starting state is not counted as down, so it offers a retry only when the runtime itself
    // has failed. Without canBeVisible there is no retry at all.
    shown.bluetoothRetry = in.canBeVisible && (in.runtimeFailed || bluetoothDown);
    shown.bluetoothRetryEnabled = shown.bluetoothRetry && !in.busy;
    return shown;
}

bool bitchatRoomComposerPinned(bool pendingChoices, qreal available, qreal composerHeight, qreal readingHeight)
{
    return !pendingChoices && available >= composerHeight + readingHeight;
}

BitchatRoomTextCheck checkBitchatRoomText(const QString &typed)
{
    // Trimming decides only whether the text is blank. The length below is counted with the outer
    // spaces, since the untrimmed text is what gets sent.
    if (typed.trimmed().isEmpty()) {
        return BitchatRoomTextCheck::nothing;
    }
    // A text whose length cannot be determined is treated as too long. The limit is inclusive and
    // in bytes: 1024 two-byte letters make 2048 and pass, one more ASCII letter makes 2049 and
    // fails.
    const auto bytes = wendl::utf8::encodedLength(typed);
    if (!bytes || qsizetype(*bytes) > kBitchatRoomTextBytes) {
        return BitchatRoomTextCheck::tooLong;
    }
    return BitchatRoomTextCheck::send;
}

QString bitchatRoomSendFailure(const std::exception_ptr &error, const AppLocalizations &t)
{
    try {
        // A null pointer throws nothing and falls through to the connection text, as does a
        // StateError with a different message.
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const wendl::StateError &state) {
        if (state.message() == QLatin1String("Public rate limit")) {
            return t.areaWait();
        }
    } catch (const wendl::FormatError &) {
        return t.areaTooLong();
    } catch (...) {
    }
    return t.connectionFailed();
}

std::optional<QString> bitchatRoomChoiceFailure(bool pendingChoices, const AppLocalizations &t)
{
    if (pendingChoices) {
        return std::nullopt;
    }
    return t.error_database();
}

std::optional<QString> bitchatNextChoicesCursor(const std::vector<QString> &fingerprints)
{
    // A page that is not exactly full is the last one: 256 fingerprints give the last as cursor,
    // 255 give none. The test also keeps back() from being called on an empty vector.
    if (fingerprints.size() != std::size_t(kBitchatLocalChoicesPage)) {
        return std::nullopt;
    }
    return fingerprints.back();
}

bool bitchatRoomRowIsOwn(const QVariantMap &row)
{
    const QVariant author = row.value(QStringLiteral("author"));
    // The type is tested first because a null author and a missing persona both convert to an
    // empty string, which would make the row look like the user's own.
    return author.typeId() == QMetaType::QString && author.toString() == row.value(QStringLiteral("persona")).toString();
}

BitchatRoomRowKind bitchatRoomRowKind(const QVariantMap &row)
{
    bool ok = false;
    const int type = row.value(QStringLiteral("message_type")).toInt(&ok);
    // A missing or non-numeric type leaves ok false and, like unknown numbers, ends as text.
    if (ok && type == 1) {
        return BitchatRoomRowKind::voice;
    }
    if (ok && type == 2) {
        return BitchatRoomRowKind::photo;
    }
    return BitchatRoomRowKind::text;
}

QVariantMap bitchatRoomCard(const QVariantMap &row, bool canUseImages, bool busy, const AppLocalizations &t)
{
    // The key is built from the sequence alone, so it stays the same when other columns change.
    // The page finds the tapped row again by this key.
    QVariantMap card{
        {QStringLiteral("key"),
         QStringLiteral("bitchat-public-message:%1").arg(row.value(QStringLiteral("sequence")).toLongLong())},
        {QStringLiteral("nickname"), row.value(QStringLiteral("nickname")).toString()},
    };
    switch (bitchatRoomRowKind(row)) {
    case BitchatRoomRowKind::text:
        card.insert(QStringLiteral("kind"), QStringLiteral("text"));
        card.insert(QStringLiteral("body"), row.value(QStringLiteral("body")).toString());
        break;
    case BitchatRoomRowKind::voice:
        card.insert(QStringLiteral("kind"), QStringLiteral("voice"));
        card.insert(QStringLiteral("open"), t.bitchatOpenVoiceAction());
        card.insert(QStringLiteral("openEnabled"), !busy);
        break;
    case BitchatRoomRowKind::photo:
        card.insert(QStringLiteral("kind"), QStringLiteral("photo"));
        card.insert(QStringLiteral("open"), t.socialProfileShowPhoto());
        card.insert(QStringLiteral("openEnabled"), !busy && canUseImages);
        break;
    }
    QVariantList menu;
    if (!bitchatRoomRowIsOwn(row)) {
        const auto entry = [](const char *name, const QString &label) {
            return QVariantMap{{QStringLiteral("entry"), QString::fromLatin1(name)}, {QStringLiteral("label"), label}};
        };
        menu = {entry("hide", t.momentHide()), entry("report", t.communityReport()),
                entry("mute", t.communityHideAuthor()), entry("block", t.block_user())};
    }
    card.insert(QStringLiteral("menu"), menu);
    return card;
}

QVariantList bitchatRoomPeopleRows(const QVariantList &records, const QString &restoreKey, const AppLocalizations &t)
{
    QVariantList rows;
    for (const QVariant &value : records) {
        const QVariantMap record = value.toMap();
        // Pending records are left out of the list, so it can be shorter than the page of records
        // it came from.
        if (record.value(QStringLiteral("pending")).toBool()) {
            continue;
        }
        rows.append(QVariantMap{
            {QStringLiteral("nickname"), record.value(QStringLiteral("nickname")).toString()},
            {restoreKey, record.value(restoreKey).toString()},
            {QStringLiteral("label"),
             record.value(QStringLiteral("blocked")).toBool() ? t.unblock() : t.communityUnmute()},
        });
    }
    return rows;
}

bool bitchatRoomKeepsEnd(bool newestPage, bool scrollToEndRequested, bool hasPosition, bool atEnd)
{
    return newestPage && (scrollToEndRequested || !hasPosition || atEnd);
}

bool bitchatRoomJumpsToEnd(const BitchatRoomJump &jump)
{
    // The offset is compared as stored: any scroll at all since the refresh cancels the jump.
    return jump.mounted && jump.sameRoom && jump.current && jump.newestPage &&
           jump.offset == jump.notedOffset;
}

} // namespace wendloper
