// The SOS delivery and pending notices: the receipt counts as a table, what the cards show, their
// flows over the real sender of a messaging pair, and the delivery card rendered offscreen.
#include "view/widgets/common/sos_delivery_notice.h"
#include "view/widgets/common/sos_dialog.h"

#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "service/core/app_services.h"
#include "service/safety/sos_sender_service.h"
#include "service/shell/app_ui.h"
#include "service/shell/appearance_service.h"
#include "service/storage/feature_store.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_safety_transport.h"
#include "testing/messaging_pair.h"

#include "platform/application_state.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"
#include "wendloper/view/stack_window_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace wendloper {
namespace {

using namespace std::chrono_literals;
using wendl::Json;
using wendl::test::run;
using wendl::test::settle;

// The local user in the table tests. The fixture tests further down use the id of side A of the
// messaging pair instead.
const QString kOwn = QStringLiteral("own");

// Repeats one letter 24 times, which gives ids that are easy to tell apart. A job and its message
// row or group post are linked by using the same letter.
QString tok(QChar c)
{
    return QString(24, c);
}

// A target without an epoch is a single contact. Its id doubles as the display name, since the
// counts do not look at names.
PendingSos contactJob(const QString &id, const QString &peer)
{
    return PendingSos(id, QStringLiteral("SOS"), QStringLiteral("Ann"), PrivateTarget{peer, peer, std::nullopt},
                      wendl::Timestamp::fromMicros(0));
}

// The epoch is what makes this a group target. It records the membership the job was meant for and
// is compared with the group's epoch when no stored post exists.
PendingSos groupJob(const QString &id, const QString &group, std::int64_t epoch)
{
    return PendingSos(id, QStringLiteral("SOS"), QStringLiteral("Ann"), PrivateTarget{group, group, epoch},
                      wendl::Timestamp::fromMicros(0));
}

// The row carries the job's id, and its recipient is passed separately. A test can thus build a
// row that matches a job by id but went to someone else, which must not count.
Message sosRow(const QString &id, const QString &to, bool delivered, bool read)
{
    Message row(wendl::Timestamp::fromMicros(0), kOwn, QStringLiteral("Ann"), true, to, to, id);
    row.sos = true;
    row.isDelivered = delivered;
    row.isRead = read;
    return row;
}

// The local user is always added as the first joined member, so every group case also checks that
// the sender is left out of the totals.
SafetyGroup group(const QString &id, std::int64_t epoch, QStringList joined)
{
    SafetyGroup out;
    out.id = id;
    out.epoch = epoch;
    joined.prepend(kOwn);
    for (const QString &member : joined) {
        out.joined.insert(member);
        wendl::PeerProfile profile;
        profile.id = member;
        out.members.append(profile);
    }
    return out;
}

// Builds the stored form of a group SOS. The job id is the last part of the post id, which is how
// a job finds its post, and the status object maps each member id to that member's receipt state.
Json post(const QString &jobId, Json status)
{
    return Json{{"id", "mesh:" + tok(u'm').toStdString() + ":" + jobId.toStdString()},
                {"author", kOwn.toStdString()},
                {"sos", true},
                {"status", std::move(status)}};
}

// Recipients are counted as people, not as messages. Contacts are judged by their message rows and
// group members by the statuses in the stored post, and both end up in sets of ids, so someone
// reached twice counts once.
TEST(SosReceiptCounts, CountsContactsAndGroupMembersOnce)
{
    const QString toB = tok(u'b');
    const QString toC = tok(u'c');
    const QString toG = tok(u'g');
    const struct {
        const char *name;
        std::vector<Message> rows;
        std::vector<PendingSos> jobs;
        QList<SafetyGroup> groups;
        qsizetype received;
        // Empty when the recipients of any target cannot be determined. One such group voids the
        // total of the whole SOS, while the receipts already known still count: the unknown group
        // case has one received and no total.
        std::optional<qsizetype> total;
    } cases[] = {
        {"delivered and read rows count, a sent one does not",
         {sosRow(toB, QStringLiteral("b"), true, false), sosRow(toC, QStringLiteral("c"), false, false)},
         {contactJob(toB, QStringLiteral("b")), contactJob(toC, QStringLiteral("c"))},
         {},
         1,
         2},
        {"a row to another recipient than its job's is not counted",
         {sosRow(toB, QStringLiteral("c"), false, true)},
         {contactJob(toB, QStringLiteral("b"))},
         {},
         0,
         1},
        {"group statuses: delivered and read count, pending only in the total",
         {},
         {groupJob(toG, QStringLiteral("g"), 2)},
         {[&] {
             // Delivered and read make two received, m1 and m2. The pending m3 raises only the
             // total to three, and the sender's own entry is ignored although it says read.
             SafetyGroup g = group(QStringLiteral("g"), 2, {QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")});
             g.messages.push_back(post(toG, Json{{"m1", "delivered"}, {"m2", "read"}, {"m3", "pending"}, {"own", "read"}}));
             return g;
         }()},
         2,
         3},
        {"no stored post: the joined members at the job's epoch",
         {},
         {groupJob(toG, QStringLiteral("g"), 2)},
         {group(QStringLiteral("g"), 2, {QStringLiteral("m1"), QStringLiteral("m2")})},
         0,
         2},
        {"no stored post at another epoch: no total",
         {},
         {groupJob(toG, QStringLiteral("g"), 1)},
         {group(QStringLiteral("g"), 2, {QStringLiteral("m1")})},
         0,
         std::nullopt},
        {"an unknown group: no total",
         {sosRow(toB, QStringLiteral("b"), true, false)},
         {contactJob(toB, QStringLiteral("b")), groupJob(toG, QStringLiteral("g"), 1)},
         {},
         1,
         std::nullopt},
        {"a post without members in its receipts: no total",
         {},
         {groupJob(toG, QStringLiteral("g"), 2)},
         {[&] {
             // Once the sender's own entry is ignored, no recipient is left. The result is an
             // unknown total rather than zero, so the card cannot claim "0 of 0".
             SafetyGroup g = group(QStringLiteral("g"), 2, {QStringLiteral("m1")});
             g.messages.push_back(post(toG, Json{{"own", "read"}}));
             return g;
         }()},
         0,
         std::nullopt},
        {"a contact in a chosen group counts once",
         {sosRow(toB, QStringLiteral("b"), true, false)},
         {contactJob(toB, QStringLiteral("b")), groupJob(toG, QStringLiteral("g"), 2)},
         {[&] {
             // Contact b is also a member of the group and has two receipts. Counted as a person,
             // b gives one received, and together with m1 a total of two.
             SafetyGroup g = group(QStringLiteral("g"), 2, {QStringLiteral("b"), QStringLiteral("m1")});
             g.messages.push_back(post(toG, Json{{"b", "delivered"}, {"m1", "pending"}}));
             return g;
         }()},
         1,
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the jobs vary between the cases. The public post is absent and no partial failure
        // is reported, so neither can influence the counts.
        const SosDispatchFeedback feedback(c.jobs, tok(u'x'), std::nullopt, false, wendl::Timestamp::fromMicros(0));
        const SosReceiptCounts counts = sosReceiptCounts(c.rows, feedback, c.groups, kOwn);
        EXPECT_EQ(counts.received.size(), c.received);
        EXPECT_EQ(counts.total(), c.total);
    }
}

TEST(SosDeliveryNotice, APublicOnlySosShowsItsRelaysAndItsPartialFailure)
{
    const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    // No private jobs, a public post and a partial failure. There is therefore no "Received by"
    // line, only the relays and the failure.
    const SosDispatchFeedback feedback({}, tok(u'x'), tok(u'p'), true, wendl::Timestamp::fromMicros(0));
    // The relay count is looked up under the id of the public post, here tok(u'p') with three
    // relays.
    const SosDeliveryView view =
        decideSosDelivery(feedback, SosReceiptCounts{}, {{tok(u'p'), 3}}, std::nullopt, false, *texts);
    EXPECT_EQ(view.lines, (QStringList{QStringLiteral("Taken over by 3 nearby devices"),
                                       QStringLiteral("Part of the SOS could not be sent. Check your conversations.")}));
    // The batch is gone: neither the end offer nor the ending.
    EXPECT_FALSE(view.endOffered);
    EXPECT_FALSE(view.closure);
    // The opposite case: one contact, no public post and an error during an action. The receipt
    // line stays, at 0 of 1, and the error is added below it instead of replacing it.
    const SosDeliveryView failed = decideSosDelivery(SosDispatchFeedback({contactJob(tok(u'b'), QStringLiteral("b"))},
                                                                         tok(u'x'), std::nullopt, false,
                                                                         wendl::Timestamp::fromMicros(0)),
                                                     SosReceiptCounts{{}, {QStringLiteral("b")}, true}, {},
                                                     std::nullopt, true, *texts);
    EXPECT_EQ(failed.lines, (QStringList{QStringLiteral("Received by 0 of 1 contact"),
                                         QStringLiteral("Something went wrong. Please try again.")}));
}

TEST(SosDeliveryNotice, TheTitleShowsTheLocalHourAndMinute)
{
    // The time zone variable belongs to the whole process, so its old value is kept and put back
    // at the end. Otherwise later tests would run in UTC.
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "UTC");
    // The C library keeps the zone it has read. Without this call the new variable might have no
    // effect on the local time.
    tzset();
    // 2026-03-04 15:04:05 UTC.
    const wendl::Timestamp at = wendl::Timestamp::fromMicros(1'772'636'645'000'000);
    QString english = sosSentTime(at, QStringLiteral("en_US"));
    // Some versions of the English locale data put a narrow no-break space before PM and others a
    // plain one. Replacing it makes the comparison hold for both.
    english.replace(QChar(0x202F), QLatin1Char(' '));
    EXPECT_EQ(english, QStringLiteral("3:04 PM"));
    EXPECT_EQ(sosSentTime(at, QStringLiteral("de")), QStringLiteral("15:04"));
    // An empty result can mean that the variable was never set. It is then removed, because an
    // empty TZ is not the same as a missing one.
    if (zone.isEmpty()) {
        qunsetenv("TZ");
    } else {
        qputenv("TZ", zone);
    }
    tzset();
}

// Each input lists the jobs, whether there is a feedback, whether a send problem occurred, the
// number of unreadable records, and whether a dispatch is running. Any job, problem or unreadable
// record needs attention; a feedback alone does not.
TEST(SosPendingNotice, ShowsWhatNeedsAttentionAndRetriesOnlyWhatCanBeRetried)
{
    const PendingSos waiting = contactJob(tok(u'w'), QStringLiteral("b"));
    const PendingSos failed = contactJob(tok(u'f'), QStringLiteral("b")).asFailed();
    const struct {
        const char *name;
        SosPendingInputs inputs;
        bool empty;
        bool attention;
        bool storage;
        // Retrying needs a waiting job or a send problem, and no dispatch in progress. Failed jobs
        // and unreadable records alone do not enable it, since there is nothing to send again.
        bool retry;
    } cases[] = {
        {"nothing and no feedback", {}, true, false, false, false},
        {"only a feedback", {{}, true, false, 0, false}, false, false, false, false},
        {"all jobs failed", {{failed}, false, false, 0, false}, false, true, false, false},
        {"unreadable records alone", {{}, false, false, 2, false}, false, true, true, false},
        {"a send problem with no jobs", {{}, false, true, 0, false}, false, true, true, true},
        {"a waiting job", {{failed, waiting}, false, false, 0, false}, false, true, false, true},
        {"a dispatch runs", {{waiting}, false, true, 0, true}, false, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SosPendingView view = decideSosPending(c.inputs);
        EXPECT_EQ(view.empty(), c.empty);
        EXPECT_EQ(view.attention, c.attention);
        EXPECT_EQ(view.delivery, c.inputs.hasFeedback);
        EXPECT_EQ(view.storageNotice, c.storage);
        EXPECT_EQ(view.retryEnabled, c.retry);
    }
}

// Keeps a copy of each snack bar in order, so a test can check both the latest message and how
// many were shown.
class RecordingMessenger final : public AppMessenger {
public:
    void show(const SnackBar &snackBar) override { shown.push_back(snackBar); }
    std::vector<SnackBar> shown;
};

// A's real sender over a messaging pair, registered with A's messaging for the notices.
struct SosNoticeFixture : ::testing::Test {
    // The order of these members matters. Each is built from those above it and destroyed before
    // them, so the directory outlives the pair that stores its data there, and the pair outlives
    // the transport that uses its clock.
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    FakeSafetyTransport transport{pair->time, pair->a.id};
    ApplicationState state;
    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>(state);
    RecordingMessenger messenger;
    std::shared_ptr<SosSenderService> sender;
    std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    QStringList confirmed;
    FakePreferenceStore preferences;

    SosNoticeFixture()
    {
        transport.addContact(pair->b.id, QStringLiteral("Bea"));
        ui->attachMessenger(&messenger);
        // The sender gets plain pointers to the pair's messaging, database and clock and to the
        // transport. They all belong to this fixture, which closes the sender before the pair.
        sender = std::make_shared<SosSenderService>(SosSenderCollaborators{
            [] { return QStringLiteral("Ann"); }, [] { return true; }, &pair->a.messages(),
            std::make_shared<FeatureStore>(pair->a.database()), &pair->a.database(), [] { return QStringList(); },
            &transport, &pair->time});
        // Waits until the sender has loaded its stored state, so that no test dispatches or reads
        // batches before that.
        run(wendl::toTask(sender->ready()));
    }
    ~SosNoticeFixture() override
    {
        // The shell lets go of the messenger first. The sender then closes while the database is
        // still open, and the pair closes last; the reverse order would take the database away
        // from work still in progress.
        ui->detach();
        run(sender->onClose());
        run(pair->close());
    }

    // Attaches a fresh model to A's real collaborators. Its confirmation records the title and
    // agrees at once, so ending an SOS runs without a dialog. The callback points to the fixture,
    // so the model must not outlive it.
    std::unique_ptr<SosDeliveryNoticeModel> delivery()
    {
        auto model = std::make_unique<SosDeliveryNoticeModel>();
        model->attach(SosDeliveryNoticeModel::Collaborators{
            sender, &transport, &pair->a.repository(), &pair->a.acks(), &pair->a.database(), ui, texts,
            [this](QObject *, QString title) -> QCoro::Task<bool> {
                confirmed.append(title);
                co_return true;
            }});
        return model;
    }
    // Sends to B alone, with no public post. The returned batch is the state at dispatch; later
    // changes have to be read from the sender again.
    SosBatch dispatchToB()
    {
        return run(sender->dispatch(std::nullopt, false, {PrivateTarget{pair->b.id, QStringLiteral("Bea"), std::nullopt}},
                                    QStringLiteral("SOS")));
    }
};

TEST_F(SosNoticeFixture, AReceiptIsCountedAndTheEndReplacesTheOffer)
{
    const std::unique_ptr<SosDeliveryNoticeModel> notice = delivery();
    EXPECT_FALSE(notice->shown());
    dispatchToB();
    settle();
    ASSERT_TRUE(notice->shown());
    EXPECT_TRUE(notice->endOffered());
    // The receipt travels from B back to A and arrives some time after the dispatch, so the text
    // is polled rather than read once.
    ASSERT_TRUE(pair->waitFor([&] { return notice->lines().value(0) == texts->sosReceivedProgress(1, 1); }));

    run(notice->endSos());
    // Proves that the confirmation was asked exactly once and with the title for a resolved SOS.
    EXPECT_EQ(confirmed, QStringList{QStringLiteral("I no longer need help")});
    ASSERT_EQ(messenger.shown.size(), 1u);
    EXPECT_EQ(messenger.shown[0].text, texts->updateQueued());
    // Read from the sender again, because the closure is added to its batch only when the SOS is
    // ended.
    const SosBatch ended = sender->batches().first();
    ASSERT_TRUE(ended.closure());
    EXPECT_EQ(ended.closure()->text(), texts->updateFallback(texts->sosEndAction()));
    EXPECT_EQ(ended.closure()->status(), wendl::AuthorUpdateStatus::resolved);
    // The offer and the ending exclude each other: once the closure exists, the card shows its
    // status and text in place of the button.
    EXPECT_FALSE(notice->endOffered());
    EXPECT_EQ(notice->ending().value(QStringLiteral("status")).toString(), QStringLiteral("resolved"));
    EXPECT_EQ(notice->ending().value(QStringLiteral("body")).toString(), texts->updateResolved());

    // Once ended, the flow reports that nothing more can be updated.
    QObject context;
    // Calls the flow directly with the batch that is already closed and with a different status.
    // The confirmation agrees, so only the state of the batch can stop a second update.
    run(showSosEnd(&context, sender, ui, texts, ended, wendl::AuthorUpdateStatus::falseAlarm,
                   [](QObject *, QString) -> QCoro::Task<bool> { co_return true; }));
    EXPECT_EQ(messenger.shown.back().text, texts->updateUnavailable());
}

TEST_F(SosNoticeFixture, CloseClearsBothNoticesAndAPrunedBatchShowsNeitherAction)
{
    const std::unique_ptr<SosDeliveryNoticeModel> notice = delivery();
    SosPendingNoticeModel pending;
    pending.attach(sender, ui, texts);
    const SosBatch batch = dispatchToB();
    // The abandonment below should meet a batch whose sending has finished, so the deliveries are
    // awaited first.
    pair->waitForDeliveries();
    EXPECT_TRUE(pending.delivery());
    // Abandoned, the batch is gone while its feedback is still shown.
    run(sender->abandon(batch.jobs()[0].id()));
    settle();
    ASSERT_TRUE(notice->shown());
    EXPECT_FALSE(notice->endOffered());
    EXPECT_TRUE(notice->ending().isEmpty());
    EXPECT_FALSE(notice->title().isEmpty());

    // The feedback lives in the sender, which both models watch. Closing it through one notice
    // therefore clears the delivery part of the other as well.
    notice->close();
    settle();
    EXPECT_FALSE(notice->shown());
    EXPECT_FALSE(pending.delivery());
}

TEST_F(SosNoticeFixture, RetryFollowsADispatchAndAFailedAbandonIsTold)
{
    // A job that cannot be handed over keeps the retry offered.
    Message other(pair->time.now(), pair->a.id, QStringLiteral("Ann"), true, pair->b.id, QStringLiteral("Bea"), tok(u'j'));
    // An ordinary message to B already holds the id that the job below uses. The row is not an
    // SOS, so the job cannot be taken over under that id and stays waiting.
    other.message = QStringLiteral("hello");
    run(pair->a.database().messageRows().insertMessage(other, {}, std::nullopt));
    const PendingSos job(tok(u'j'), QStringLiteral("SOS"), QStringLiteral("Ann"),
                         PrivateTarget{pair->b.id, QStringLiteral("Bea"), std::nullopt}, pair->time.now());
    // Writes the job straight into the store, past the sender, in the shape the sender loads: the
    // owner's id and the job itself.
    run(FeatureStore(pair->a.database())
            .put(QStringLiteral("private_sos"), job.id(),
                 wendl::json::writeString(Json{{"owner", pair->a.id.toStdString()}, {"work", job.toJson()}})));
    // The sender loaded its store when the fixture was built, so it learns of the new record only
    // by loading again. Running this through _ordered keeps it in sequence with the sender's other
    // work.
    run(sender->_ordered<void>([this] { return sender->_load(); }));
    SosPendingNoticeModel pending;
    pending.attach(sender, ui, texts);
    ASSERT_TRUE(pending.attention());
    EXPECT_TRUE(pending.retryEnabled());
    ASSERT_EQ(pending.rows().size(), 1);
    EXPECT_EQ(pending.rows()[0].toMap().value(QStringLiteral("status")).toString(), texts->messagePendingLabel());

    // The task starts running as soon as it is created and may already be done or still be waiting
    // at the next line. The check there compares with busy() instead of a fixed value and holds in
    // both cases.
    QCoro::Task<SosBatch> dispatching = sender->dispatch(std::nullopt, true, {}, QStringLiteral("SOS"));
    EXPECT_EQ(pending.retryEnabled(), !sender->busy());
    run(std::move(dispatching));
    // The dispatch had no private targets and did not remove the stuck job, so the retry is
    // offered again once it ends.
    EXPECT_TRUE(pending.retryEnabled());

    // An unreadable batch refuses a single abandonment.
    run(FeatureStore(pair->a.database())
            .put(QStringLiteral("sos_batches"), QStringLiteral("broken"), QStringLiteral("{}")));
    // The record written above is an empty object that cannot be read as a batch. Loading again
    // makes the sender notice it, which raises the storage notice.
    run(sender->_ordered<void>([this] { return sender->_load(); }));
    EXPECT_TRUE(pending.storageNotice());
    // The abandonment fails as long as a batch is unreadable. The user gets the general error, and
    // the row stays in the list instead of vanishing without having been removed.
    run(pending.abandon(job.id()));
    ASSERT_FALSE(messenger.shown.empty());
    EXPECT_EQ(messenger.shown.back().text, texts->error_generic());
    EXPECT_EQ(pending.rows().size(), 1);
}

TEST_F(SosNoticeFixture, TheDeliveryCardIsDrawnInLightAndDark)
{
    // A's registry holds its messaging; the notice finds the sender and the safety view there too.
    AppServices &services = pair->a.services();
    services.add(sender);
    // The fixture owns the transport as a plain member. The wrapper hands it to the registry as a
    // shared pointer that does not delete it.
    services.add<SafetyTransport>(unowned(transport));
    services.add(ui);
    auto appearance = std::make_shared<AppearanceService>(preferences);
    services.add(appearance);
    AppServiceContext scope(services);
    // The group's epoch of 1 matches the target in the dispatch below, so its member can be
    // counted and the card has both a contact and a group to show.
    transport.addGroup(QStringLiteral("g"), QStringLiteral("Hikers"), 1, {QStringLiteral("m1")});
    run(sender->dispatch(std::nullopt, true,
                         {PrivateTarget{pair->b.id, QStringLiteral("Bea"), std::nullopt},
                          PrivateTarget{QStringLiteral("g"), QStringLiteral("Hikers"), 1}},
                         QStringLiteral("SOS")));
    pair->waitForDeliveries();
    // Declared after the service scope and therefore destroyed before it, so the items in the
    // window never outlast the services they look up.
    test::StackWindow window;
    window.mount(scope, "SosDeliveryNotice { objectName: \"card\"; width: parent.width }");
    ThemeController *theme = ThemeController::of(*window.engine);
    // The theme follows the appearance service from here on, which is how setMode in the loop
    // reaches the card.
    theme->attach(appearance.get());
    for (const auto &[mode, file] : {std::pair{ThemeMode::light, "sos_delivery_light.png"},
                                     std::pair{ThemeMode::dark, "sos_delivery_dark.png"}}) {
        run(appearance->setMode(mode));
        // Ends the colour change at once. Without it the picture could be taken halfway between
        // the two themes.
        theme->finishTransition();
        // The card must have been created before its items are used, and a missing title ends the
        // test here.
        ASSERT_NE(window.item("sos-delivery-title"), nullptr);
        EXPECT_TRUE(window.item("card")->isVisible());
        EXPECT_TRUE(window.item("sos-delivery-end")->isVisible());
        window.grab(QString::fromLatin1(file));
    }
    // The theme holds a plain pointer to the appearance service, so it is detached while that
    // service still exists. The card is then removed before the scope ends.
    theme->attach(nullptr);
    window.unmount();
}

} // namespace
} // namespace wendloper
