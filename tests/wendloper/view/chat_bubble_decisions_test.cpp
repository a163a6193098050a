// The message bubble's pure decisions as tables: offered actions, status lines, retry, width,
// body and copy texts, SOS updates and which received files may be opened.
#include "view/pages/chat/chat_bubble_decisions.h"

#include "l10n/express_messages.h"
#include "l10n/generated/app_localizations.h"
#include "view/widgets/toolkit_menu_labels.h"

#include "safety/express_message.h"

#include <gtest/gtest.h>

using namespace wendloper;

namespace {

// Checks the functions that turn a message row into what its bubble shows, with no node and no
// screen. message(), fileMessage() and update() build the rows, the tests change the few fields
// that matter, and the returned values are compared with tables, English literals or the
// localizations themselves. In these rows a sent message goes from a to b and a received one from
// b to a; the SOS tests depend on that to tell the author from a stranger. The last test covers
// the toolkit's menu labels across the supported locales.
const auto en = lookupAppLocalizations(u"en");

// A fixed instant, so that no result depends on the clock. The SOS updates are placed at whole
// seconds after it.
const wendl::Timestamp kAt = wendl::Timestamp::fromMicros(1'750'000'000'000'000);

// A row with the id m1, which update() later refers to through the SOS it is given. An empty
// string and no text at all are different inputs: the first is a text with nothing in it, the
// second a null.
Message message(bool sent, std::optional<QString> text = QStringLiteral("hi"))
{
    Message m(kAt, sent ? QStringLiteral("a") : QStringLiteral("b"), sent ? QStringLiteral("A") : QStringLiteral("B"),
              sent, sent ? QStringLiteral("b") : QStringLiteral("a"), sent ? QStringLiteral("B") : QStringLiteral("A"),
              QStringLiteral("m1"));
    m.message = std::move(text);
    return m;
}

// Has no text, as the name and path carry the content. A null path means that none is recorded,
// which the tables check separately from an empty one.
Message fileMessage(bool sent, std::optional<QString> path, QString name = QStringLiteral("doc.pdf"))
{
    Message m = message(sent, std::nullopt);
    m.messageType = MessageType::file;
    m.fileName = std::move(name);
    m.filePath = std::move(path);
    return m;
}

// Turns the actions into their names, so that a comparison covers their order as well as their
// presence and a failure prints readable words.
QStringList names(const std::vector<OfferedAction> &actions)
{
    QStringList out;
    for (const OfferedAction &action : actions) {
        out.append(messageActionName(action.action));
    }
    return out;
}

TEST(ChatBubbleDecisions, OfferedActionsFollowTheMessage)
{
    Message openSos = message(true);
    openSos.sos = true;
    Message endedSos = openSos;
    endedSos.sosFinalStatus = wendl::AuthorUpdateStatus::resolved;
    // The final status is filled in, but with an info update, which does not end an SOS. End SOS
    // must therefore still be offered.
    Message infoOnlySos = openSos;
    infoOnlySos.sosFinalStatus = wendl::AuthorUpdateStatus::info;
    Message incomingSos = message(false);
    incomingSos.sos = true;
    // The text is empty, yet copying is offered: what gets copied is the phrase chosen by the
    // number 3.
    Message express = message(true, QString());
    express.express = 3;
    struct Case {
        const char *name;
        Message message;
        // Whether the SOS has its batch. It decides about ending an own open SOS and makes no
        // difference to an SOS that has ended.
        bool batch;
        QStringList actions;
    };
    const Case cases[] = {
        {"own open SOS with its batch", openSos, true, {"endSos", "copy", "info", "delete"}},
        {"own open SOS without a batch", openSos, false, {"copy", "info", "delete"}},
        {"own ended SOS", endedSos, true, {"copy", "info", "delete"}},
        {"an info update does not end it", infoOnlySos, true, {"endSos", "copy", "info", "delete"}},
        {"incoming SOS", incomingSos, true, {"copy", "info", "report", "delete"}},
        {"empty text", message(true, QString()), false, {"info", "delete"}},
        {"no text", message(false, std::nullopt), false, {"info", "report", "delete"}},
        {"a quick message's phrase is copied", express, false, {"copy", "info", "delete"}},
        {"file with its path", fileMessage(true, QStringLiteral("/f/doc.pdf")), false, {"open", "save", "info", "delete"}},
        {"file without its path", fileMessage(false, std::nullopt), false, {"info", "report", "delete"}},
        {"file with an empty path", fileMessage(true, QString()), false, {"info", "delete"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(names(decideMessageActions(c.message, c.batch, *en, QStringLiteral("Copy"))), c.actions) << c.name;
    }
    // A received text offers copy, info, report and delete in that order, which is why indexes 1
    // and 2 below are the info and report entries. The Copy label is the one passed in, not one
    // from the localizations.
    const std::vector<OfferedAction> offered = decideMessageActions(message(false), false, *en, QStringLiteral("Copy"));
    EXPECT_EQ(offered.front().label, QStringLiteral("Copy"));
    EXPECT_EQ(offered.back().label, en->deleteAction());
    EXPECT_TRUE(offered.back().destructive);
    EXPECT_EQ(offered[1].label, QStringLiteral("Message Info"));
    EXPECT_EQ(offered[2].label, QStringLiteral("Report"));
    // Names have to survive the way to text and back. A name that belongs to no action, such as
    // deleteMessage, gives an empty result and not a nearby match.
    for (const QString &name : {QStringLiteral("copy"), QStringLiteral("delete"), QStringLiteral("endSos")}) {
        EXPECT_EQ(messageActionName(*messageActionFromName(name)), name);
    }
    EXPECT_FALSE(messageActionFromName(QStringLiteral("deleteMessage")));
}

TEST(ChatBubbleDecisions, TheStatusLineOfEveryStatus)
{
    struct Case {
        MessageStatus status;
        const char *icon;
        // Null in this column or the next stands for the localized label of a sent message, which
        // is filled in when the row is checked.
        const char *text;
        const char *info;
        // A sent message shows its line in all these statuses. A received one does so for failed,
        // waitingForFile and downloading, where the reader has something to learn from it.
        bool incomingVisible;
    };
    const QString sent = en->messageSentLabel();
    const Case cases[] = {
        {MessageStatus::pending, "schedule", "Pending", "Pending", false},
        {MessageStatus::encrypting, "moreHoriz", "Sending", "Encryption", false},
        {MessageStatus::encrypted, "moreHoriz", "Sending", "ChaCha20-Poly1305 encryption enabled", false},
        {MessageStatus::sending, "moreHoriz", "Sending", "Sending", false},
        {MessageStatus::sent, "done", nullptr, nullptr, false},
        {MessageStatus::delivered, "doneAll", "Delivered", "Delivered", false},
        {MessageStatus::read, "checkCircle", "Read", "Read", false},
        {MessageStatus::failed, "errorOutline", "Failed", "Failed", true},
        {MessageStatus::decrypted, "done", nullptr, "Received", false},
        {MessageStatus::waitingForFile, "schedule", "Waiting for file", "Waiting for file", true},
        {MessageStatus::downloading, "downloading", "Receiving", "Receiving", true},
        {MessageStatus::relayed, "hubOutline", "Sent to the network", "Sent to the network", false},
        {MessageStatus::cancelled, "stopCircleOutline", "Transfer stopped", "Transfer stopped", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(messageStatusName(c.status).toStdString());
        Message outgoing = message(true);
        outgoing.status = c.status;
        const StatusLine line = decideStatusLine(outgoing, std::nullopt, *en);
        EXPECT_TRUE(line.visible);
        EXPECT_EQ(line.icon, QString::fromLatin1(c.icon));
        EXPECT_EQ(line.text, c.text ? QString::fromUtf8(c.text) : sent);
        EXPECT_EQ(messageInfoStatusText(c.status, *en), c.info ? QString::fromUtf8(c.info) : sent);
        Message incoming = message(false);
        incoming.status = c.status;
        EXPECT_EQ(decideStatusLine(incoming, std::nullopt, *en).visible, c.incomingVisible);
    }
    // A running transfer's status wins over the row's.
    Message pending = fileMessage(false, std::nullopt);
    // By the table above, a received pending message has no visible line. That it shows one here
    // comes from the transfer's status passed as the second argument.
    pending.status = MessageStatus::pending;
    const StatusLine line = decideStatusLine(pending, MessageStatus::downloading, *en);
    EXPECT_TRUE(line.visible);
    EXPECT_EQ(line.status, MessageStatus::downloading);
    EXPECT_EQ(line.text, QStringLiteral("Receiving"));
}

TEST(ChatBubbleDecisions, RetryOnlyForAFailedOutgoingMessageWithoutAnIntegrityFailure)
{
    // Starts from the one combination that offers a retry, then spoils one condition at a time: an
    // integrity failure, a received message, a status other than failed.
    Message failed = fileMessage(true, QStringLiteral("/f/a.bin"));
    failed.status = MessageStatus::failed;
    EXPECT_TRUE(retryOffered(failed, false));
    EXPECT_FALSE(retryOffered(failed, true));
    Message incoming = fileMessage(false, QStringLiteral("/f/a.bin"));
    incoming.status = MessageStatus::failed;
    EXPECT_FALSE(retryOffered(incoming, false));
    failed.status = MessageStatus::sent;
    EXPECT_FALSE(retryOffered(failed, false));
}

TEST(ChatBubbleDecisions, WidthIsEightyFivePercentOfTheRowClampedByKind)
{
    // The width is (row - 24) * 0.85, not below 0 and at most 420 for a file or 580 otherwise. A
    // row of 400 gives 319.6 for both kinds. A row of 600 gives 489.6, which a file cuts to 420,
    // and a row of 1200 gives 999.6, which reaches both limits. A row of 10 would be negative and
    // gives 0.
    const struct {
        double width;
        double file;
        double other;
    } cases[] = {
        {24, 0, 0}, {10, 0, 0}, {400, (400 - 24) * 0.85, (400 - 24) * 0.85}, {600, 420, (600 - 24) * 0.85},
        {1200, 420, 580},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(bubbleMaxWidth(c.width, MessageType::file), c.file) << c.width;
        EXPECT_DOUBLE_EQ(bubbleMaxWidth(c.width, MessageType::text), c.other) << c.width;
    }
}

TEST(ChatBubbleDecisions, BodyAndCopyTexts)
{
    const auto ar = lookupAppLocalizations(u"ar");
    // The phrase belongs to the number and is shown in the reader's language, here Arabic. The
    // words the sender put in the text are ignored as long as the number is known.
    Message express = message(false, QStringLiteral("sender's own words"));
    express.express = 3;
    const QString phrase = LocalizedExpressMessage::text(wendl::ExpressMessage::water, *ar);
    EXPECT_EQ(bubbleBodyText(express, *ar), phrase);
    EXPECT_EQ(bubbleCopyText(express, *ar), phrase);
    EXPECT_TRUE(bubbleShowsExpressMarker(express));
    // No phrase belongs to 13, so the bubble falls back to the text that came with the message and
    // drops the marker.
    express.express = 13;
    EXPECT_EQ(bubbleBodyText(express, *ar), QStringLiteral("sender's own words"));
    EXPECT_FALSE(bubbleShowsExpressMarker(express));

    // Coordinates are whole numbers with seven decimal places: 488'566'000 is 48.8566000 and
    // 23'522'000 is 2.3522000. The 12 comes back as u=12 in the copied geo line.
    const wendl::SharedLocation point(488'566'000, 23'522'000, 12);
    // The message text carries the point as well as the words, for readers that know no locations.
    // The bubble shows the words alone, while copying puts the geo line after them.
    Message located = message(false, point.withFallback(QStringLiteral("Meet here")));
    located.location = point;
    EXPECT_EQ(bubbleBodyText(located, *en), QStringLiteral("Meet here"));
    EXPECT_EQ(bubbleCopyText(located, *en), QStringLiteral("Meet here\ngeo:48.8566000,2.3522000;u=12"));
    EXPECT_EQ(locationPointLines(point, *en).first(), point.coordinates());
    EXPECT_EQ(locationPointLines(point, *en).size(), 2);

    // The text comes back unchanged, neither stripped nor escaped, so whatever displays it has to
    // treat it as plain text.
    const QString markup = QStringLiteral("<b>x</b><img src=\"file:///etc/passwd\">");
    EXPECT_EQ(bubbleBodyText(message(false, markup), *en), markup);
}

// Builds an update by the author of `sos`, to the same recipient. `seconds` gives both the id,
// such as u20, and the time it was stored. The time of the message itself stays at kAt, so the
// order can come from nothing but storedAt.
Message update(const Message &sos, wendl::AuthorUpdateStatus status, qint64 seconds, QString text)
{
    Message m(kAt, sos.fromDeviceId, sos.fromDisplayName, sos.sent, sos.toDeviceId, sos.toDisplayName,
              QStringLiteral("u") + QString::number(seconds));
    m.sosUpdate = wendl::AuthorUpdate{sos.uniqueId, status};
    m.storedAt = kAt.plusMicros(seconds * 1'000'000);
    m.message = std::move(text);
    return m;
}

TEST(ChatBubbleDecisions, AResolvedSosShowsItsEarlierInfoThenTheFinalUpdate)
{
    Message sos = message(false, QStringLiteral("help"));
    sos.sos = true;
    sos.sosFinalStatus = wendl::AuthorUpdateStatus::resolved;
    // The end lies at 30 seconds. Info stored later, such as the update at 40, no longer belongs
    // to the closed SOS.
    sos.sosFinalAt = kAt.plusMicros(30 * 1'000'000);
    // Refers to the right SOS but comes from device c and not from its author b, so it must not be
    // shown.
    Message stranger = update(sos, wendl::AuthorUpdateStatus::info, 5, QStringLiteral("not the author"));
    stranger.fromDeviceId = QStringLiteral("c");
    Message unstored = update(sos, wendl::AuthorUpdateStatus::info, 6, QStringLiteral("unstored"));
    // Without a stored time the update has no place in the sequence and is left out.
    unstored.storedAt.reset();
    // Deliberately not in time order: the info stored at 20 comes before the one at 10, and the
    // result must have them sorted.
    const std::vector<Message> updates{
        update(sos, wendl::AuthorUpdateStatus::info, 20, QStringLiteral("second")),
        update(sos, wendl::AuthorUpdateStatus::resolved, 30, QStringLiteral("all good")),
        update(sos, wendl::AuthorUpdateStatus::info, 10, QStringLiteral("first")),
        update(sos, wendl::AuthorUpdateStatus::info, 40, QStringLiteral("after the end")),
        stranger,
        unstored,
    };
    const SosDecorations shown = decideSosDecorations(sos, updates);
    ASSERT_EQ(shown.infos.size(), 2u);
    EXPECT_EQ(shown.infos[0].text, QStringLiteral("first"));
    EXPECT_EQ(shown.infos[1].text, QStringLiteral("second"));
    ASSERT_TRUE(shown.final);
    EXPECT_EQ(shown.final->status, wendl::AuthorUpdateStatus::resolved);
    EXPECT_EQ(shown.final->text, QStringLiteral("all good"));
    EXPECT_FALSE(shown.mayBeDelayed);
    // Once resolved, the bubble loses its alarm colours and looks like an ordinary received
    // message.
    EXPECT_EQ(decideBubbleTone(sos), BubbleTone::Surface);
    const AuthorUpdateLines lines = authorUpdateLines(*shown.final, *en, QStringLiteral("en"));
    EXPECT_EQ(lines.body, QStringLiteral("Situation resolved"));
    EXPECT_EQ(lines.details, QStringLiteral("all good"));
    // Only the beginning is fixed. What follows the separator is not compared.
    EXPECT_TRUE(lines.header.startsWith(QStringLiteral("Author’s update · ")));

    // Still open: every info update, the alarm colours and the delay line.
    sos.sosFinalStatus.reset();
    sos.sosFinalAt.reset();
    const SosDecorations open = decideSosDecorations(sos, updates);
    // The updates at 10, 20 and 40 seconds, as there is no end to cut off the last one. The
    // stranger's and the unstored one stay out here too.
    EXPECT_EQ(open.infos.size(), 3u);
    // The list still holds an update marked as resolved. The end is read from the SOS row and not
    // from the updates, so there is no final one.
    EXPECT_FALSE(open.final);
    EXPECT_TRUE(open.mayBeDelayed);
    EXPECT_EQ(decideBubbleTone(sos), BubbleTone::Alarm);
    // A message that is no SOS shows no author updates, whatever its row says.
    Message plain = sos;
    plain.sos = false;
    plain.sosFinalStatus = wendl::AuthorUpdateStatus::resolved;
    plain.sosFinalAt = kAt.plusMicros(30 * 1'000'000);
    const SosDecorations none = decideSosDecorations(plain, updates);
    EXPECT_TRUE(none.infos.empty() && !none.final && !none.mayBeDelayed);
    // The sender's own SOS has no delay line and keeps the colours of a sent message, even while
    // it is open.
    sos.sent = true;
    EXPECT_FALSE(decideSosDecorations(sos, {}).mayBeDelayed);
    EXPECT_EQ(decideBubbleTone(sos), BubbleTone::Sent);
}

TEST(ChatBubbleDecisions, OnlyDocumentsReceivedMayBeOpened)
{
    const struct {
        const char *name;
        // The first bytes of the file. Either the name or these bytes can refuse it: a.exe fails
        // with no bytes at all, notes.txt through its first line. The literal for `tool` is split
        // after \x7F because the E that follows is a hexadecimal digit and would be read as part
        // of the escape.
        QByteArray head;
        bool opens;
    } cases[] = {
        {"a.exe", "", false},
        {"run.sh", "echo", false},
        {"notes.txt", "#!/bin/sh\n", false},
        {"tool", QByteArray("\x7F" "ELF\x02\x01\x01", 7), false},
        {"x.lnk", "", false},
        {"doc.pdf", "%PDF-1.7", true},
        {"photo.jpg", "\xFF\xD8\xFF", true},
    };
    for (const auto &c : cases) {
        const QString name = QString::fromLatin1(c.name);
        EXPECT_EQ(fileMayBeOpened(fileMessage(false, QStringLiteral("/files/") + name, name), c.head), c.opens)
            << c.name;
    }
    // The stored path's own name counts too: a harmless name over a program's path opens nothing.
    EXPECT_FALSE(fileMayBeOpened(fileMessage(false, QStringLiteral("/files/x.exe"), QStringLiteral("doc.pdf")), ""));
    // What we sent ourselves opens as the user picked it.
    EXPECT_TRUE(fileMayBeOpened(fileMessage(true, QStringLiteral("/files/a.exe"), QStringLiteral("a.exe")), "MZ"));
    // With no path recorded there is no file to open, whatever its name.
    EXPECT_FALSE(fileMayBeOpened(fileMessage(false, std::nullopt), ""));
}

TEST(ChatBubbleDecisions, MessageInfoLines)
{
    // Relayed and a file at once, so that both extra lines appear. The sender's name starts with a
    // right-to-left override, which could otherwise turn the text around it.
    Message relayed = fileMessage(false, std::nullopt, QStringLiteral("doc.pdf"));
    relayed.status = MessageStatus::relayed;
    relayed.fromDisplayName = QStringLiteral("\u202EBob");
    const QStringList lines = messageInfoLines(relayed, *en, QStringLiteral("en"));
    // Four lines as for a plain text, plus the hint for a relayed message and the file's name.
    // Fatal on a mismatch, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 6);
    // The peer's name stays isolated from the label.
    EXPECT_EQ(lines[0], QStringLiteral("From: \u2068\u202EBob\u2069"));
    EXPECT_EQ(lines[3], en->filter_status_title() + QStringLiteral(": Sent to the network"));
    EXPECT_EQ(lines[4], en->messageRelayedHint());
    EXPECT_EQ(lines[5], en->fileLabel() + QStringLiteral(": doc.pdf"));
    EXPECT_EQ(messageInfoLines(message(true), *en, QStringLiteral("en")).size(), 4);
    // An Arabic date is not forced left to right (that put its day period before the hour).
    const auto ar = lookupAppLocalizations(u"ar");
    // The third line is the date. U+2066 would open a left-to-right isolate; the U+2069 expected
    // at the end closes the isolate that is used instead.
    const QString date = messageInfoLines(message(true), *ar, QStringLiteral("ar"))[2];
    EXPECT_FALSE(date.contains(QChar(0x2066))) << date.toStdString();
    EXPECT_TRUE(date.endsWith(QChar(0x2069))) << date.toStdString();
}

TEST(ToolkitMenuLabels, EveryLocaleHasCopyAndShowMenuWithFallbacks)
{
    for (const AppLocale &locale : AppLocalizations::supportedLocales()) {
        const ToolkitMenuLabels &labels = ToolkitMenuLabels::of(locale);
        EXPECT_FALSE(labels.copy.isEmpty() || labels.showMenu.isEmpty()) << locale.name().toStdString();
        // An English label in another locale would mean that its translation is missing and the
        // fallback was taken.
        if (locale.languageCode != u"en") {
            EXPECT_NE(labels.showMenu, QStringLiteral("Show menu")) << locale.name().toStdString();
        }
    }
    EXPECT_EQ(ToolkitMenuLabels::of(AppLocale(u"ar")).copy, QStringLiteral("نسخ"));
    EXPECT_EQ(ToolkitMenuLabels::of(AppLocale(u"zh", u"Hant")).showMenu, QStringLiteral("顯示選單"));
    // Compares addresses, not texts: mg has no labels of its own and gets the very entry of fr.
    // of() therefore returns a reference to a shared entry and not a fresh copy.
    EXPECT_EQ(&ToolkitMenuLabels::of(AppLocale(u"mg")), &ToolkitMenuLabels::of(AppLocale(u"fr")));
    // The script chooses between entries, as for zh with Hant above, while a country without an
    // entry of its own falls back to its language.
    EXPECT_EQ(ToolkitMenuLabels::of(AppLocale(u"en", {}, u"GB")).showMenu, QStringLiteral("Show menu"));
}

} // namespace
