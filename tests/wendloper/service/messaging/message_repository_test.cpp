// The message repository over a real database file and real attachment files, with recording
// doubles for the features whose erasure hooks it calls.
#include "service/messaging/message_repository.h"

#include "service/core/app_services.h"
#include "service/account/community_policy_service.h"
#include "service/storage/database_service.h"
#include "service/shell/error_handler_service.h"
#include "service/storage/feature_store.h"
#include "service/core/logging_service.h"
#include "service/attachments/platform_attachment_store.h"
#include "testing/fake_history_participants.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_refusing_attachment_store.h"

#include "wendloper/service/attachments/attachment_test_files.h"
#include "wendloper/service/storage/database_test_support.h"
#include "support/expect_error.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace wendloper;
using namespace wendloper::test;
using wendl::test::run;

namespace {

const QString kMe = QStringLiteral("me");
const QString kPeer = QStringLiteral("peer");
// In microseconds; message() adds 1'000'000 for each message, which is one second.
constexpr std::int64_t kStart = 1'769'846'700'000'000;

struct RepositoryFixture : ::testing::Test {
    // Declared first and so destroyed last, because the services below keep using its database,
    // clock and directory.
    DatabaseFixture db;
    QString directory = db.dir.file(QStringLiteral("support/WendloperFiles"));
    LoggingService logging{false};
    FakePreferenceStore preferences;
    AppServices services;
    std::shared_ptr<PlatformAttachmentStore> files;
    // This pointer and the two below own nothing. The service container keeps the objects, so they
    // are good only until the destructor resets it.
    FakeRefusingAttachmentStore *attachments = nullptr;
    ErrorHandlerService *errors = nullptr;
    MessageRepository *repository = nullptr;
    // Shared by the guard and all the doubles, so one list shows how their calls interleave.
    QStringList calls;
    int changes = 0;
    int clock = 0;

    RepositoryFixture()
    {
        // The container gets the database service without owning it; the fixture above does.
        services.add(unowned(*db.service));
        errors = &services.add(std::make_shared<ErrorHandlerService>(services, logging, db.time));
        // The store asks this factory for its preparation step. The resolver answers with folders
        // inside the test's temporary directory, and the first is the one withFile() writes to,
        // which makes those files count as owned.
        files = std::make_shared<PlatformAttachmentStore>(*db.service, [this](std::function<bool()> isCurrent) {
            auto resolver = [this]() -> QCoro::Task<AttachmentDirectories> {
                co_return AttachmentDirectories{directory, db.dir.file(QStringLiteral("documents/WendloperFiles"))};
            };
            return std::make_unique<AttachmentStoragePreparation>(*db.service, std::move(isCurrent), resolver);
        });
        services.add(files);
        // The wrapper passes work on to the real store but can refuse chosen paths. The repository
        // finds it under the AttachmentStore interface, while tests can still reach the real store
        // through files.
        auto refusing = std::make_shared<FakeRefusingAttachmentStore>(*files);
        attachments = refusing.get();
        services.add<AttachmentStore>(refusing);
        services.add<ProfileGate>(std::make_shared<FakeLoginController>(kMe));
        // Added after the services it may look up in the container.
        repository = &services.add(std::make_shared<MessageRepository>(services));
        QObject::connect(repository, &MessageRepository::changes, [this] { ++changes; });
    }
    // The teardown is asynchronous and has to finish while the database and the other members
    // still exist.
    ~RepositoryFixture() override { run(services.reset()); }

    // The recording doubles of every erasure hook.
    FakeTransportHistory &addParticipants()
    {
        // Tests that skip this call run the repository with these features absent, which has to
        // work too.
        services.add<NotificationActionErasure>(std::make_shared<FakeNotificationActionErasure>(calls));
        services.add<SosHistoryParticipant>(std::make_shared<FakeSosHistoryParticipant>(calls));
        services.add<ArrivalHistoryParticipant>(std::make_shared<FakeArrivalRuntime>(calls));
        services.add<MessageFileHistory>(std::make_shared<FakeMessageFileHistory>(calls));
        services.add<SafetyStatusErasure>(std::make_shared<FakeSafetyStatusErasure>(calls));
        // The container hands back the interface, so the cast recovers the double whose
        // groupsLoaded flag a test can switch.
        return static_cast<FakeTransportHistory &>(
            services.add<TransportHistory>(std::make_shared<FakeTransportHistory>(calls)));
    }

    // Times follow the order in which messages are made, not saved. With own unset the peer
    // becomes the sender and this device the receiver.
    Message message(const QString &uniqueId, bool own = true, const QString &peer = kPeer)
    {
        Message m(wendl::Timestamp::fromMicros(kStart + 1'000'000 * ++clock), own ? kMe : peer, QStringLiteral("Me"),
                  own, own ? peer : kMe, QStringLiteral("Peer"));
        m.uniqueId = uniqueId;
        m.message = QStringLiteral("text ") + uniqueId;
        return m;
    }
    // A message with a real owned file.
    Message withFile(const QString &uniqueId, bool own = true, const QString &peer = kPeer)
    {
        Message m = message(uniqueId, own, peer);
        m.messageType = MessageType::file;
        // The name comes from the unique id, so no two messages of a test share a file and one
        // deletion cannot hide another.
        m.filePath = directory + QLatin1Char('/') + uniqueId + QStringLiteral(".bin");
        writeFile(*m.filePath, uniqueId.toUtf8());
        return m;
    }
    // A failed save answers with an empty optional, and value() then throws, so a test cannot
    // carry on without its row.
    std::int64_t save(const Message &m) { return run(repository->saveMessage(m)).value(); }
    std::int64_t rowCount()
    {
        auto raw = db.raw();
        return scalar(*raw, QStringLiteral("SELECT COUNT(*) FROM messages")).toLongLong();
    }
    QStringList ids(const std::vector<Message> &messages)
    {
        QStringList out;
        for (const Message &m : messages) {
            out.append(m.uniqueId);
        }
        return out;
    }
    QList<AppError> reports() const { return errors->recentErrors(); }
    // Registers a guard that logs the scope it saw, and later removes it.
    std::function<void()> scopeGuard(std::vector<MessageHistoryScope> &seen)
    {
        // The guard keeps a reference to seen, so the list has to outlive every erasure that runs
        // while the guard is registered.
        return repository->historyGuards().add(std::make_shared<const MessageHistoryGuard>(
            [this, &seen](MessageHistoryScope scope, MessageHistoryNext next) -> QCoro::Task<> {
                seen.push_back(scope);
                calls.append(QStringLiteral("guard"));
                // The erasure itself happens inside next(). The end entry is written only after it
                // returns, and is missing if it throws.
                co_await next();
                calls.append(QStringLiteral("guard end"));
            }));
    }
};

// prefix + (to - 1), ..., prefix + from
QStringList newestFirst(const char *prefix, int from, int to)
{
    QStringList out;
    // The upper end is left out, so the length is to minus from: 5 and 25 give twenty ids, m24
    // down to m5.
    for (int i = to - 1; i >= from; --i) {
        out.append(QString::fromLatin1(prefix) + QString::number(i));
    }
    return out;
}

} // namespace

TEST_F(RepositoryFixture, ConversationPagesAreTwentyNewestFirst)
{
    for (int i = 0; i < 25; ++i) {
        save(message(QStringLiteral("m%1").arg(i), i % 2 == 0));
    }
    // This is the newest row of all, so it would head the first page if the peer were not part of
    // the query.
    save(message(QStringLiteral("elsewhere"), true, QStringLiteral("other")));
    const std::vector<Message> first = run(repository->getMessagesForChat(kMe, kPeer));
    EXPECT_EQ(ids(first), newestFirst("m", 5, 25));
    // The key is the date and row id of the last message shown, m5, and the next page starts
    // strictly after it with m4. The two ids are swapped here, which must not change which rows
    // are found.
    EXPECT_EQ(ids(run(repository->getMessagesForChat(kPeer, kMe, ChatPageKey{first.back().dateTime, *first.back().id}))),
              newestFirst("m", 0, 5));
    EXPECT_TRUE(first.front().sent) << "sent is read as coming from the first id";
    EXPECT_FALSE(first.at(1).sent);
}

TEST_F(RepositoryFixture, SavingStoresTheDigestOnceAndTellsListenersEachTime)
{
    Message m = message(QStringLiteral("u1"));
    m.message = QStringLiteral("hello");
    const std::int64_t id = save(m);
    // Saving the same unique id again returns the first row's id and adds no row, yet listeners
    // are told both times.
    EXPECT_EQ(save(m), id);
    EXPECT_EQ(rowCount(), 1);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(run(repository->getMessageByUniqueId(QStringLiteral("u1")))->messageHash,
              QStringLiteral("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"));

    Message empty = message(QStringLiteral("u2"));
    // A message without text still gets a digest rather than an empty field.
    empty.message.reset();
    save(empty);
    EXPECT_EQ(run(repository->getMessageByUniqueId(QStringLiteral("u2")))->messageHash,
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_TRUE(reports().isEmpty());
}

TEST_F(RepositoryFixture, WithdrawnAdmissionReachesTheCallerUnreported)
{
    // The callback withdraws the message. The repository lets this exception through, unlike a
    // database failure, which it reports and turns into an empty answer.
    EXPECT_THROW(run(repository->saveMessage(message(QStringLiteral("w")), [] { return false; })),
                 MessageAdmissionCancelled);
    EXPECT_EQ(rowCount(), 0);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(reports().isEmpty());
}

TEST_F(RepositoryFixture, DatabaseFailuresAreReportedAndAnswerEmpty)
{
    save(message(QStringLiteral("kept")));
    // Closing the database under a live repository makes each call below fail.
    run(db.service->close());

    EXPECT_TRUE(run(repository->getMessagesForChat(kMe, kPeer)).empty());
    ASSERT_EQ(reports().size(), 1);
    const AppError chat = reports().back();
    EXPECT_TRUE(chat.message.startsWith(QStringLiteral("Database Error: Failed to get messages for chat: ")))
        << chat.message.toStdString();
    EXPECT_EQ(chat.category, ErrorCategory::database);
    EXPECT_EQ(*chat.context,
              (wendl::Json{{"operation", "getMessagesForChat"}, {"deviceId1", "me"}, {"deviceId2", "peer"}}));

    EXPECT_FALSE(run(repository->getMessageByUniqueId(QStringLiteral("kept"))));
    EXPECT_FALSE(run(repository->hasConversationHistory(kPeer)));
    EXPECT_TRUE(run(repository->getMessageStatistics(kMe)).empty());
    EXPECT_FALSE(run(repository->saveMessage(message(QStringLiteral("late")))));
    // One report from each of the five calls so far: chat, lookup, history, statistics and save.
    EXPECT_EQ(reports().size(), 5);
    EXPECT_TRUE(reports().back().message.startsWith(QStringLiteral("Database Error: Failed to save message: ")));
    // The one signal came from the first save; the failed one sends none.
    EXPECT_EQ(changes, 1);

    // Updates and erasures report and raise again.
    EXPECT_ANY_THROW(run(repository->updateMessageStatus(QStringLiteral("kept"), MessageStatus::read)));
    EXPECT_EQ(reports().back().context->at("newStatus"), "MessageStatus.read");
    EXPECT_ANY_THROW(run(repository->deleteMessage(QStringLiteral("kept"))));
    EXPECT_TRUE(reports().back().message.startsWith(QStringLiteral("Database Error: Failed to delete message: ")));

    EXPECT_TRUE(run(repository->getConversationPartners(kMe)).empty());
    // Taken after the partner query has added its own report, so the comparison shows that the
    // same query adds nothing once the repository is closed.
    const qsizetype before = reports().size();
    run(repository->onClose());
    EXPECT_TRUE(run(repository->getConversationPartners(kMe)).empty());
    EXPECT_EQ(reports().size(), before) << "no report once the repository is closed";
}

TEST_F(RepositoryFixture, HiddenAndMutedReceivedMessagesLeaveThePartnerList)
{
    preferences.put(QString::fromLatin1(CommunityPolicyService::kTermsVersionKey), qint64(3));
    // Hiding goes by message id and muting by peer id, so the two lists hold different kinds of
    // value.
    preferences.put(QString::fromLatin1(CommunityPolicyService::kHiddenKey), QStringList{"hidden-in", "hidden-out"});
    preferences.put(QString::fromLatin1(CommunityPolicyService::kMutedKey), QStringList{"muted"});
    auto policy = std::make_shared<CommunityPolicyService>(preferences, FeatureStore(*db.service));
    // The stored lists have to be loaded before the policy can filter, and they were put in place
    // before it was built.
    run(policy->ready());

    save(message(QStringLiteral("hidden-in"), false, QStringLiteral("hider")));
    save(message(QStringLiteral("from-muted"), false, QStringLiteral("muted")));
    save(message(QStringLiteral("to-muted"), true, QStringLiteral("muted")));
    save(message(QStringLiteral("hidden-out"), true, QStringLiteral("self-hidden")));
    save(message(QStringLiteral("plain"), false, QStringLiteral("friend")));

    auto partners = [&] {
        QStringList out;
        for (const ConversationSummary &row : run(repository->getConversationPartners(kMe))) {
            // Written as device and unread count, so one comparison covers order, presence and
            // count.
            out.append(row.deviceId + QLatin1Char(':') + QString::number(row.unread));
        }
        return out;
    };
    EXPECT_EQ(partners(), QStringList({"friend:1", "self-hidden:0", "muted:1", "hider:1"}))
        << "nothing is filtered without the policy service";

    // The repository already exists and has answered once, so it must look the policy up for each
    // query and not keep the earlier absence.
    services.add(policy);
    // The hider's only message is hidden, so the partner goes. The muted peer stays because of the
    // message sent to it, but its unread count drops from 1 to 0. A hidden message this device
    // sent does not remove its partner.
    EXPECT_EQ(partners(), QStringList({"friend:1", "self-hidden:0", "muted:0"}))
        << "messages this device sent always count";
}

TEST_F(RepositoryFixture, ConversationErasureRemovesEveryRowAndEveryFile)
{
    // More files than one page of paths, and more than any one read of messages.
    run(files->ownedDirectory());
    QStringList paths;
    for (int i = 0; i < 1200; ++i) {
        // Every third message is received, giving 400 received and 800 sent, so the erasure has to
        // cover both directions.
        const Message m = withFile(QStringLiteral("c%1").arg(i, 4, 10, QLatin1Char('0')), i % 3 != 0);
        paths.append(*m.filePath);
        // Inserted below the repository, which spares 1200 saves and their signals.
        ASSERT_TRUE(run(db.service->messageRows().insertMessage(m, nullptr, std::nullopt)));
    }
    const Message other = withFile(QStringLiteral("other"), true, QStringLiteral("carol"));
    save(other);
    std::vector<MessageHistoryScope> seen;
    scopeGuard(seen);
    // Saving the other conversation has raised the count, and the check below is about the erasure
    // alone.
    changes = 0;

    run(repository->deleteConversation(kMe, kPeer));

    EXPECT_EQ(rowCount(), 1);
    // One signal for the whole erasure, however many pages of files and rows it takes.
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], MessageHistoryScope::conversation(kMe, kPeer));
    // Collected first and checked once, so a failure gives a count and an example instead of up to
    // 1200 separate errors.
    QStringList kept;
    for (const QString &path : paths) {
        if (QFile::exists(path)) {
            kept.append(path);
        }
    }
    EXPECT_TRUE(kept.isEmpty()) << kept.size() << " kept, first " << kept.value(0).toStdString();
    EXPECT_TRUE(QFile::exists(*other.filePath));
    EXPECT_TRUE(reports().isEmpty());
}

TEST_F(RepositoryFixture, ErasingAnUnstoredMessageStillRunsTheGuards)
{
    std::vector<MessageHistoryScope> seen;
    scopeGuard(seen);
    run(repository->deleteMessage(QStringLiteral("never-stored")));
    ASSERT_EQ(seen.size(), 1u);
    // The scope takes its two peers from the stored row. With no row they stay empty, but the
    // guards still get the id and listeners are still told.
    EXPECT_EQ(seen[0], MessageHistoryScope::message(std::nullopt, std::nullopt, QStringLiteral("never-stored")));
    EXPECT_EQ(changes, 1);

    const Message stored = withFile(QStringLiteral("stored"), false);
    save(stored);
    run(repository->deleteMessage(QStringLiteral("stored")));
    // The message was received, so the peer comes first as sender and this device second.
    EXPECT_EQ(seen.back(), MessageHistoryScope::message(kPeer, kMe, QStringLiteral("stored")));
    EXPECT_FALSE(QFile::exists(*stored.filePath));
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(RepositoryFixture, AllHistoryErasureIsIncompleteWhileGroupsAreNotLoaded)
{
    FakeTransportHistory &transport = addParticipants();
    const Message a = withFile(QStringLiteral("a"));
    const Message b = withFile(QStringLiteral("b"), false, QStringLiteral("carol"));
    save(a);
    save(b);

    transport.groupsLoaded = false;
    // The result is false because the groups could not be cleared, not because the erasure
    // stopped: rows, files and the area history are gone by now.
    EXPECT_FALSE(run(repository->deleteAllMessages()));
    EXPECT_EQ(rowCount(), 0);
    EXPECT_FALSE(QFile::exists(*a.filePath));
    EXPECT_FALSE(QFile::exists(*b.filePath));
    EXPECT_FALSE(calls.contains(QStringLiteral("groups cleared")));
    EXPECT_TRUE(calls.contains(QStringLiteral("area cleared")));

    transport.groupsLoaded = true;
    calls.clear();
    // Calling again completes the erasure once the groups are loaded, even though no messages are
    // left.
    EXPECT_TRUE(run(repository->deleteAllMessages()));
    EXPECT_TRUE(calls.contains(QStringLiteral("groups cleared")));
    EXPECT_TRUE(reports().isEmpty());
}

TEST_F(RepositoryFixture, AnUndeletableAttachmentMakesTheErasureIncomplete)
{
    const Message a = withFile(QStringLiteral("a"));
    const Message b = withFile(QStringLiteral("b"));
    save(a);
    save(b);
    // From here on the wrapper refuses to delete this path, while the row and the other file stay
    // deletable.
    attachments->refused.insert(*a.filePath);

    EXPECT_FALSE(run(repository->deleteAllMessages())) << "without a transport service the groups count as erased";
    EXPECT_EQ(rowCount(), 0);
    EXPECT_TRUE(QFile::exists(*a.filePath));
    EXPECT_FALSE(QFile::exists(*b.filePath)) << "one failure does not stop the others";
    ASSERT_EQ(reports().size(), 1);
    EXPECT_EQ(reports()[0].message, QStringLiteral("Failed to delete an owned attachment"));
    EXPECT_EQ(reports()[0].severity, ErrorSeverity::low);
    EXPECT_EQ(reports()[0].category, ErrorCategory::system);

    // A single message erasure reports the path and goes on to the row.
    const Message c = withFile(QStringLiteral("c"));
    save(c);
    attachments->refused.insert(*c.filePath);
    // This erasure has no result to mark as incomplete, so the report is the only sign that the
    // file stayed behind.
    run(repository->deleteMessage(QStringLiteral("c")));
    EXPECT_EQ(rowCount(), 0);
    EXPECT_EQ(reports().back().message, QStringLiteral("Failed to delete file: ") + *c.filePath);
}

TEST_F(RepositoryFixture, ErasureHooksWrapInTheirOrder)
{
    addParticipants();
    std::vector<MessageHistoryScope> seen;
    scopeGuard(seen);
    save(message(QStringLiteral("x")));

    struct Case {
        const char *name;
        std::function<void()> erase;
        QStringList expected;
    };
    // A dash stands for an id the scope does not have. The hooks nest: the guard is outermost, and
    // the ends come in the reverse order of the starts. The clearing steps of a full erasure run
    // inside them all.
    const std::vector<Case> cases = {
        {"one message",
         [&] { run(repository->deleteMessage(QStringLiteral("x"))); },
         {"guard", "notifications - - x", "sos - x", "arrivals - x", "arrivals end", "sos end", "notifications end",
          "guard end"}},
        // The peer is the id that is not the current user's, in either argument order.
        {"one conversation",
         [&] { run(repository->deleteConversation(kPeer, kMe)); },
         {"guard", "notifications contact peer -", "sos peer -", "arrivals peer -", "arrivals end", "sos end",
          "notifications end", "guard end"}},
        {"all history",
         [&] { EXPECT_TRUE(run(repository->deleteAllMessages())); },
         {"guard", "notifications - - -", "sos - -", "arrivals - -", "file history", "safety cleared",
          "groups cleared", "area cleared", "file history end", "arrivals end", "sos end", "notifications end",
          "guard end"}},
    };
    // The cases share one database. The first removes the only message, so the other two show that
    // the hooks run even when there is nothing to delete.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        c.erase();
        EXPECT_EQ(calls, c.expected);
    }
    EXPECT_EQ(seen.back(), MessageHistoryScope::allHistory());
}

TEST_F(RepositoryFixture, RetentionKeepsTheNewestRowsWithoutAChange)
{
    for (int i = 0; i < 15; ++i) {
        save(message(QStringLiteral("r%1").arg(i)));
    }
    changes = 0;
    // With 15 rows and a limit of 10, r0 to r4 go and r5 to r14 stay.
    run(repository->enforceMessageRetentionPolicy(kMe, kPeer, 10));
    EXPECT_EQ(ids(run(repository->getMessagesForChat(kMe, kPeer))), newestFirst("r", 5, 15));
    // Trimming old rows is silent: listeners hear of saves and erasures, but not of this.
    EXPECT_EQ(changes, 0);
}

TEST_F(RepositoryFixture, ClosingEndsTheChangesAndTheGuards)
{
    run(repository->onClose());
    // Saving still works after the close and returns a row id; only the signal is gone.
    save(message(QStringLiteral("after")));
    EXPECT_EQ(changes, 0);
    // An erasure without its guards could miss what they protect, so it is refused with a plain
    // StateError and the row stays.
    wendl::test::expectError<wendl::StateError>([&] { run(repository->deleteMessage(QStringLiteral("after"))); },
                                                QStringLiteral("Message history is closed"));
    EXPECT_EQ(rowCount(), 1);
}
