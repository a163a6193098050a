// The private conversation over a real database file, a real persona, consent record, moderation
// record and Bob's Noise channel: Bob decrypts every receipt the conversation writes.
#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_media_file_name.h"
#include "service/bitchat/bitchat_peer_moderation.h"
#include "service/bitchat/bitchat_private_conversation.h"

#include "wendloper/service/storage/database_test_support.h"
#include "bitchat/bitchat_noise_session.h"
#include "crypto/crypto.h"
#include "features/social/social_profile_action.h"
#include "support/aac_clips.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <map>

namespace wendloper {
namespace {

using test::rows;
using wendl::BitchatGuard;
using wendl::test::errorText;
using wendl::test::run;
using wendl::test::settle;

const QString kAccount = QString(64, QLatin1Char('a'));

// Runs a future to its end and turns the result into text: empty on success, otherwise the error's
// type and message, such as "StateError: refused". The value itself is dropped, so this suits
// checks of failures and of calls without a result.
template<typename T>
QString outcome(const wendl::Future<T> &future)
{
    try {
        run(toTask(future));
        return {};
    } catch (...) {
        return errorText(std::current_exception());
    }
}

// The counterpart for calls that should succeed: it returns the value and lets an error escape,
// which fails the test.
template<typename T>
T value(const wendl::Future<T> &future)
{
    return run(toTask(future));
}

// Encodes a real picture, so what arrives through receiveImage() is an actual JPEG and not filler
// bytes.
QByteArray jpeg()
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(qRgb(90, 140, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPEG"));
    return bytes;
}

struct Room : BitchatOutboxRoom {
    // Empty until the lab's constructor fills it, and moderation() dereferences it, so no record
    // may be asked for earlier. It is declared before the records so that it is destroyed after
    // them.
    std::unique_ptr<BitchatHistoryStore> store;
    std::map<QString, std::shared_ptr<BitchatPeerModeration>> records;
    bool live = true;

    bool current() override { return live; }
    BitchatHistoryStore *historyStore() override { return store.get(); }
    wendl::Future<std::shared_ptr<BitchatPeerModeration>> moderation(const QString &fingerprint) override
    {
        // Looking up an unknown fingerprint inserts an empty pointer, which is then filled in
        // place. Later calls get the same record, so a choice made through it by a test reaches
        // the conversation.
        auto &record = records[fingerprint];
        if (!record) {
            record = std::make_shared<BitchatPeerModeration>([this] { return live; }, *store, fingerprint);
        }
        // Passed as a parameter so that it lives in the coroutine, which outlasts the lambda
        // object.
        return wendl::share([](std::shared_ptr<BitchatPeerModeration> r)
                                -> QCoro::Task<std::shared_ptr<BitchatPeerModeration>> {
            co_await r->ready();
            co_return r;
        }(record));
    }
    void giveBack(const BitchatModerationLoan &) override {}
};

// Both ends of one private conversation. The persona's side is channel "a", which the conversation
// uses; Bob's side is "b". Incoming items are encrypted by "b" and opened by "a" before the
// conversation gets them, while its receipts travel the other way through write(), where Bob
// decrypts and records them. Consent lives in a map instead of the database, so tests can make its
// writes fail or look at the moment they happen.
struct ConversationLab : test::DatabaseFixture {
    wendl::BitchatNoiseKeyPair personaKeys;
    std::shared_ptr<wendl::BitchatPersonaCycle> cycle = wendl::BitchatPersonaCycle::withFactory(
        [] { return wendl::Timestamp::fromMicros(1'700'000'000'000'000); },
        [this](BitchatGuard live) {
            // Made here and not inside the persona so that the lab keeps the same pair. connect()
            // needs it: the handshake has to use the key that the persona presents as its own.
            auto keys = std::make_shared<wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate());
            personaKeys = keys;
            return wendl::BitchatPersona::withKeyFactories(
                std::move(live),
                [keys]() -> QCoro::Task<wendl::BitchatNoiseKeyPair> {
                    wendl::BitchatNoiseKeyPair pair = keys;
                    co_return pair;
                },
                []() -> QCoro::Task<wendl::BitchatEd25519KeyPair> {
                    co_return std::make_shared<wendl::crypto::Ed25519KeyPair>(
                        wendl::crypto::Ed25519KeyPair::generate());
                });
        },
        [] { return true; }, [] { return std::int64_t(1); },
        [](wendl::BitchatGenerationPtr) -> QCoro::Task<> { co_return; });
    std::shared_ptr<const wendl::crypto::X25519KeyPair> bobStatic =
        std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate());
    // The peer's fingerprint is the SHA-256 of its static public key in hex. connect() takes the
    // first eight bytes of the same digest as the channel's peer id, so the two always agree.
    QString bobNoise = QString::fromLatin1(wendl::crypto::sha256(bobStatic->publicKey()).toHex());
    std::shared_ptr<Room> room = std::make_shared<Room>();
    std::shared_ptr<wendl::BitchatPeerChannel> a;
    std::shared_ptr<wendl::BitchatPeerChannel> b;
    // Keyed by the space followed directly by the id; the reading and the writing callback must
    // build the key alike.
    std::map<QString, QString> consentRows;
    bool failConsentWrite = false;
    std::function<void()> beforeConsentWrite;
    // Asked through a callback each time, so a test can hold receipts back for a while and let
    // them go later.
    bool canSend = true;
    // Writes wait on this while set.
    std::optional<wendl::Completer<void>> heldWrite;
    // Runtime admissions wait on this while set.
    std::optional<wendl::Completer<std::optional<BitchatGuard>>> heldAdmission;
    // "d:<id>" or "r:<id>" for every receipt Bob decrypted.
    QStringList receipts;
    int changes = 0;
    std::shared_ptr<BitchatPrivateConversation> conversation;

    // The order matters. The store needs the database, connect() needs the key pair that
    // maintain() creates with the persona, and make() needs both the channel and the active
    // generation.
    ConversationLab()
    {
        run(service->database());
        room->store = std::make_unique<BitchatHistoryStore>(kAccount, [] { return true; }, *service,
                                                           QString(16, QLatin1Char('0')));
        EXPECT_TRUE(run(toTask(cycle->maintain())));
        connect();
        conversation = make();
        EXPECT_EQ(outcome(conversation->ready()), "");
    }
    // The conversation's callbacks point into this object, so it is closed while the members still
    // exist. outcome() swallows an error, so a conversation that has already retired does not
    // throw out of the destructor.
    ~ConversationLab()
    {
        if (conversation) {
            outcome(conversation->close());
        }
    }

    void connect()
    {
        const auto yes = [] { return true; };
        auto alice = std::make_shared<wendl::BitchatNoiseSession>(
            true, personaKeys,
            std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate()), yes);
        auto bob = std::make_shared<wendl::BitchatNoiseSession>(
            false, bobStatic,
            std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate()), yes);
        // The three handshake messages alternate, and each must be read by the other side before
        // the next is written. Only after the third can both sessions be bound to channels.
        run(bob->readMessage(run(alice->writeMessage())));
        run(alice->readMessage(run(bob->writeMessage())));
        run(bob->readMessage(run(alice->writeMessage())));
        // Each channel is bound to the id of the opposite side: "a" to Bob's key and "b" to the
        // persona's.
        a = wendl::BitchatPeerChannel::bind(yes, wendl::crypto::sha256(bobStatic->publicKey()).left(8), alice);
        b = wendl::BitchatPeerChannel::bind(yes, wendl::crypto::sha256(personaKeys->publicKey()).left(8), bob);
    }

    // Takes the lab, bytes and guard as parameters, since they must survive the wait inside the
    // coroutine.
    static QCoro::Task<> write(ConversationLab *lab, QByteArray bytes, BitchatGuard guard)
    {
        if (lab->heldWrite) {
            // Takes its own future first, because the test clears heldWrite while this write is
            // still waiting on it.
            const auto held = lab->heldWrite->future();
            co_await held;
        }
        // Asked after the wait, so permission withdrawn while the write was held still stops it.
        if (!guard()) {
            throw wendl::StateError(QStringLiteral("refused"));
        }
        const auto event = std::dynamic_pointer_cast<const wendl::BitchatChannelReceipt>(
            co_await lab->b->receive(bytes, [] { return true; }));
        EXPECT_TRUE(event);
        if (event) {
            lab->receipts.append(
                (event->receipt().kind() == wendl::BitchatReceiptKind::read ? QStringLiteral("r:")
                                                                             : QStringLiteral("d:")) +
                event->receipt().messageId());
        }
    }

    // The setup is filled by position, and several neighbouring entries have the same callback
    // type. Swapping two of them would still compile but give the conversation the wrong answers.
    std::shared_ptr<BitchatPrivateConversation> make(std::optional<wendl::BitchatPrivateConsentRecovery> recovery = {})
    {
        const BitchatAttachmentPreparer same = [](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> {
            co_return source;
        };
        const BitchatAdmission admission = [this](std::shared_ptr<const wendl::BitchatChannelEvent>, bool) {
            // Each call made while the hold is set gets the same completer's future. Once the test
            // has cleared it, later admissions are granted at once.
            if (heldAdmission) {
                return heldAdmission->future();
            }
            return wendl::Future<std::optional<BitchatGuard>>::ready(BitchatGuard([] { return true; }));
        };
        // Persona and snapshot both come from this one generation, so they belong together.
        auto generation = cycle->active();
        BitchatConversationSetup setup{
            {kAccount, kAccount, service.get(), [] { return true; }, [] { return true; }, same, same},
            admission,
            admission,
            admission,
            [this] { return canSend; },
            [] { return true; },
            [] { return true; },
            [this] { ++changes; },
            [this](QByteArray bytes, BitchatGuard guard) { return write(this, std::move(bytes), std::move(guard)); },
            a,
            generation->persona(),
            generation->snapshot(),
            recovery,
            [this](QString space, QString id) -> QCoro::Task<std::optional<QString>> {
                const auto found = consentRows.find(space + id);
                co_return found == consentRows.end() ? std::nullopt : std::optional<QString>(found->second);
            },
            [this](QString space, wendl::BitchatPrivateConsent::Writes writes, QStringList,
                   BitchatGuard canCommit) -> QCoro::Task<> {
                // Runs before the failure check, so a test can observe the state at the moment of
                // the write even when that write is going to fail.
                if (beforeConsentWrite) {
                    beforeConsentWrite();
                }
                // Both refusals come before the first row is touched, so a failed write leaves no
                // part of the consent behind.
                if (failConsentWrite || !canCommit()) {
                    throw wendl::StateError(QStringLiteral("consent write failed"));
                }
                for (auto &[id, data] : writes) {
                    consentRows[space + id] = data;
                }
                co_return;
            }};
        return BitchatPrivateConversation::create(std::move(setup), room);
    }

    static std::shared_ptr<wendl::BitchatConsentAction> gesture()
    {
        return std::make_shared<wendl::BitchatConsentAction>([] { return true; });
    }
    QString decide(bool accept) { return outcome(conversation->decide(accept, gesture())); }

    // Encrypts on Bob's side and decrypts on the persona's, and does both before returning, so
    // messages are opened in the order they were sent. The same id may be used again: it travels
    // in a new encrypted message each time.
    std::shared_ptr<const wendl::BitchatChannelMessage> text(const QString &id, const QString &body = "hi")
    {
        return std::dynamic_pointer_cast<const wendl::BitchatChannelMessage>(
            run(a->receive(run(b->sendMessage(body, id)), [] { return true; })));
    }
    // Only the message is prepared here; the conversation's own future is returned without being
    // run to its end, so a test can have several items under way.
    wendl::Future<std::shared_ptr<BitchatIncomingText>> receive(const QString &id, const QString &body = "hi")
    {
        return conversation->receive(text(id, body), [] { return true; });
    }
    std::shared_ptr<const wendl::BitchatChannelFile> photo(const QString &name)
    {
        return file(jpeg(), name, QStringLiteral("image/jpeg"));
    }
    std::shared_ptr<const wendl::BitchatChannelFile> file(const QByteArray &content, const QString &name,
                                                         const QString &mime)
    {
        // Before the first file the two sides exchange their peer states, once per lab. Those
        // packets are consumed by the channel itself, so receiving them yields no event.
        if (!announced) {
            announced = true;
            EXPECT_EQ(run(a->receive(run(b->sendPeerState(wendl::BitchatPeerState::privateFiles, QByteArray(32, 'k'))),
                                     [] { return true; })),
                      nullptr);
            EXPECT_EQ(run(b->receive(run(a->sendPeerState(wendl::BitchatPeerState::announced, QByteArray(32, 'j'))),
                                     [] { return true; })),
                      nullptr);
        }
        const auto packet = wendl::BitchatFilePacket::local(content, name, mime);
        return std::dynamic_pointer_cast<const wendl::BitchatChannelFile>(
            run(a->receive(run(b->sendFile(packet, [] { return true; })), [] { return true; }, [] { return true; })));
    }
    bool announced = false;

    // Incoming texts only, in the order of their stored sequence, which makes the result
    // comparable with the order of sending.
    QStringList storedTexts()
    {
        return rows(*raw(), QStringLiteral("SELECT message_id FROM bitchat_private_messages WHERE outgoing = 0 AND "
                                           "message_type = 0 ORDER BY sequence"));
    }
    // Throws if the room was never asked for Bob's record, so it is usable only once the
    // conversation has borrowed it.
    std::shared_ptr<BitchatPeerModeration> moderation() { return room->records.at(bobNoise); }
};

const QString kPhotoName = QStringLiteral("img_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.jpg");

TEST(BitchatPrivateConversation, DeliveredReceiptsWaitForAcceptanceAndGoAgainForAMessageReceivedAgain)
{
    ConversationLab lab;
    // Before a decision the text is stored and marks the conversation as requested, but Bob learns
    // nothing: no receipt leaves.
    const auto first = value(lab.receive("m1"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->fresh());
    EXPECT_TRUE(lab.conversation->requested());
    EXPECT_EQ(lab.conversation->state(), wendl::BitchatConsentState::undecided);
    EXPECT_TRUE(lab.receipts.isEmpty());
    const auto again = value(lab.receive("m1"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->fresh());
    // The second copy is recognised by its id. It keeps the first one's place in the history and
    // is no longer fresh.
    EXPECT_EQ(again->sequence(), first->sequence());

    const auto revision = lab.conversation->receivedRevision("m1");
    ASSERT_TRUE(revision);
    // The message came twice before the acceptance, yet accepting it sends one delivered receipt,
    // since one is owed per message and not per arrival.
    ASSERT_EQ(lab.decide(true), "");
    EXPECT_EQ(lab.receipts, QStringList{"d:m1"});
    EXPECT_EQ(lab.conversation->state(), wendl::BitchatConsentState::accepted);

    ASSERT_TRUE(value(lab.receive("m1")));
    // A copy that arrives after the acceptance is acknowledged again at once, and its revision
    // changes, so a revision remembered from before no longer matches.
    EXPECT_NE(lab.conversation->receivedRevision("m1"), revision);
    EXPECT_EQ(lab.receipts, (QStringList{"d:m1", "d:m1"}));
    // A read receipt once; none after it.
    EXPECT_TRUE(value(lab.conversation->read("m1", [] { return true; })));
    EXPECT_FALSE(value(lab.conversation->read("m1", [] { return true; })));
    EXPECT_FALSE(value(lab.conversation->read("unknown", [] { return true; })));
    EXPECT_EQ(lab.receipts, (QStringList{"d:m1", "d:m1", "r:m1"}));
}

TEST(BitchatPrivateConversation, AReadReceiptForATextNeverDeliveredSettlesBoth)
{
    ConversationLab lab;
    ASSERT_TRUE(value(lab.receive("m1")));
    // With sending off, the acceptance succeeds but the delivered receipt for m1 stays owed.
    lab.canSend = false;
    ASSERT_EQ(lab.decide(true), "");
    EXPECT_TRUE(lab.receipts.isEmpty());
    lab.canSend = true;
    // Not visible: nothing.
    EXPECT_FALSE(value(lab.conversation->read("m1", [] { return false; })));
    EXPECT_TRUE(value(lab.conversation->read("m1", [] { return true; })));
    // Being read implies being delivered, so the read receipt settles both debts and no "d:m1"
    // follows it.
    EXPECT_EQ(lab.receipts, QStringList{"r:m1"});
    // The same message again owes its receipts again.
    ASSERT_TRUE(value(lab.receive("m1")));
    EXPECT_EQ(lab.receipts, (QStringList{"r:m1", "d:m1"}));
}

TEST(BitchatPrivateConversation, AReadWhileAReceiptIsInFlightIsRefusedButAPhotoReadWaits)
{
    ConversationLab lab;
    ASSERT_EQ(lab.decide(true), "");
    ASSERT_TRUE(value(lab.receive("m0")));
    // Received and acknowledged before the hold, so that m0 and the photo owe nothing but their
    // read receipts.
    const auto photo = value(lab.conversation->receiveImage(lab.photo(kPhotoName), [] { return true; }));
    ASSERT_TRUE(photo);
    ASSERT_FALSE(photo->receiptId().isEmpty());
    EXPECT_TRUE(lab.conversation->receivedImageRevision(photo->id()));

    // From here the delivered receipt for m1 stops inside write(), which keeps the conversation's
    // sending occupied. settle() gives it time to get that far.
    lab.heldWrite.emplace();
    auto pending = lab.receive("m1");
    settle();
    EXPECT_FALSE(value(lab.conversation->read("m0", [] { return true; })));
    using Answer = BitchatPrivateConversation::ReadAnswer;
    // Busy, not refused: worth asking again once the receipt in flight is done.
    EXPECT_EQ(value(lab.conversation->readText("m0", [] { return true; })), Answer::busy);
    // Opening a photo waits for its turn where a text is turned away, so this future is still open
    // after settling.
    auto opened = lab.conversation->readImage(photo->id(), [] { return true; });
    settle();
    EXPECT_FALSE(opened.isReady());
    // The completer is copied and the member cleared before completing, so only the held write
    // waits and the photo's read receipt passes straight through.
    auto held = *lab.heldWrite;
    lab.heldWrite.reset();
    held.complete();
    EXPECT_TRUE(value(opened));
    EXPECT_EQ(outcome(pending), "");
    // The receipt that was in flight comes out first and the waiting photo read follows it, which
    // shows that the two never overlapped.
    EXPECT_EQ(lab.receipts, (QStringList{"d:m0", "d:" + photo->receiptId(), "d:m1", "r:" + photo->receiptId()}));
    // The busy answer used nothing up: the same read goes through now, and only a further one is
    // refused.
    EXPECT_EQ(value(lab.conversation->readText("m0", [] { return true; })), Answer::sent);
    EXPECT_EQ(value(lab.conversation->readText("m0", [] { return true; })), Answer::refused) << "read once";
}

TEST(BitchatPrivateConversation, IncomingItemsWaitTheirTurnInOrderUpToSixteen)
{
    ConversationLab lab;
    ASSERT_EQ(lab.decide(true), "");
    std::vector<wendl::Future<std::shared_ptr<BitchatIncomingText>>> fed;
    QStringList ids;
    for (int i = 0; i < 20; ++i) {
        ids.append(QStringLiteral("p%1").arg(i));
    }
    // Twenty at once would exceed the queue, so they are fed as two groups of ten, with time
    // between them for the first group to drain.
    for (int batch = 0; batch < 2; ++batch) {
        for (int i = 0; i < 10; ++i) {
            fed.push_back(lab.receive(ids[batch * 10 + i]));
        }
        settle();
    }
    for (auto &future : fed) {
        EXPECT_EQ(outcome(future), "");
    }
    EXPECT_EQ(lab.storedTexts(), ids);
    QStringList delivered;
    for (const QString &id : ids) {
        delivered.append("d:" + id);
    }
    EXPECT_EQ(lab.receipts, delivered);

    // One held at its admission and sixteen behind it: the next is refused.
    lab.heldAdmission.emplace();
    fed.clear();
    // The loop includes the limit itself, so with sixteen places it feeds seventeen items: q0 is
    // held at its admission and q1 to q16 wait behind it.
    for (int i = 0; i <= BitchatPrivateConversation::kMaxWaitingItems; ++i) {
        fed.push_back(lab.receive(QStringLiteral("q%1").arg(i)));
    }
    auto over = lab.receive("over");
    // The refusal is there at once, without running the event loop; the item never enters the
    // queue.
    ASSERT_TRUE(over.isReady());
    EXPECT_EQ(outcome(over), "StateError: Original private ingress still owned");
    auto held = *lab.heldAdmission;
    lab.heldAdmission.reset();
    held.complete(BitchatGuard([] { return true; }));
    for (auto &future : fed) {
        EXPECT_EQ(outcome(future), "");
    }
    // Twenty from before and seventeen from this round make thirty-seven rows. The refused item is
    // not among them, and none of the waiting ones was lost.
    EXPECT_EQ(lab.storedTexts().size(), 20 + BitchatPrivateConversation::kMaxWaitingItems + 1);
}

TEST(BitchatPrivateConversation, AHundredRememberedItemsMakeRoomByDroppingTheOldestText)
{
    ConversationLab lab;
    ASSERT_EQ(lab.decide(true), "");
    const auto photo = value(lab.conversation->receiveImage(lab.photo(kPhotoName), [] { return true; }));
    ASSERT_TRUE(photo);
    // With a limit of 100, the photo and the texts t0 to t98 fill the memory exactly, so t0 is
    // still known just before the next item arrives.
    for (int i = 0; i < BitchatPrivateConversation::kMaxRemembered - 1; ++i) {
        ASSERT_TRUE(value(lab.receive(QStringLiteral("t%1").arg(i))));
    }
    EXPECT_TRUE(lab.conversation->receivedRevision("t0"));
    ASSERT_TRUE(value(lab.receive("new")));
    // The photo is older than t0, yet the text goes: age decides only among the texts.
    EXPECT_FALSE(lab.conversation->receivedRevision("t0"));
    EXPECT_TRUE(lab.conversation->receivedRevision("t1"));
    EXPECT_TRUE(lab.conversation->receivedImageRevision(photo->id()));
    // A forgotten text can no longer be answered with a read receipt. This limits what the
    // conversation remembers.
    EXPECT_FALSE(value(lab.conversation->read("t0", [] { return true; })));
    EXPECT_FALSE(lab.receipts.contains("r:t0"));
}

TEST(BitchatPrivateConversation, WithoutRememberedTextsTheOldestClipMakesRoomBeforeAnyPhoto)
{
    ConversationLab lab;
    ASSERT_EQ(lab.decide(true), "");
    // A real audio clip under a newly made voice file name, sent before the photos so that it is
    // the oldest item.
    const auto clipFile = lab.file(wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a")),
                                   createBitchatVoiceFileName(), QStringLiteral("audio/mp4"));
    const auto clip = value(lab.conversation->receiveVoice(clipFile, [] { return true; }));
    ASSERT_TRUE(clip);
    ASSERT_FALSE(clip->receiptId().isEmpty());
    std::vector<QString> photos;
    // With the limit at 100, the clip and 99 photos fill the memory without a single text, so the
    // usual first choice for removal is absent. Each photo gets a new file name.
    for (int i = 0; i < BitchatPrivateConversation::kMaxRemembered - 1; ++i) {
        const auto photo =
            value(lab.conversation->receiveImage(lab.photo(createBitchatImageFileName()), [] { return true; }));
        ASSERT_TRUE(photo);
        photos.push_back(photo->id());
    }
    EXPECT_TRUE(lab.conversation->receivedVoiceRevision(clip->id()));
    ASSERT_TRUE(value(lab.receive("new")));
    EXPECT_FALSE(lab.conversation->receivedVoiceRevision(clip->id()));
    EXPECT_TRUE(lab.conversation->receivedImageRevision(photos.front()));
    EXPECT_TRUE(lab.conversation->receivedRevision("new"));
}

TEST(BitchatPrivateConversation, ARefusalRevokesNothingWithoutAnOutboxAndAFailedWriteLeavesItsRecovery)
{
    ConversationLab lab;
    lab.failConsentWrite = true;
    EXPECT_EQ(lab.decide(false), "StateError: consent write failed");
    EXPECT_EQ(lab.conversation->state(), wendl::BitchatConsentState::unavailable);
    // The pending choice is an optional that holds false. That is not the same as an empty one, so
    // the whole optional is compared instead of being tested as a condition.
    EXPECT_EQ(lab.conversation->pendingChoice(), std::optional<bool>(false));
    const int changes = lab.changes;
    EXPECT_GT(changes, 0);

    auto closing = lab.conversation->close();
    // Until the closing has finished there is no final state to hand over, so asking for the
    // recovery throws. A second close() in the meantime is allowed and ends cleanly as well.
    EXPECT_THROW(lab.conversation->recovery(), wendl::StateError);
    auto closingAgain = lab.conversation->close();
    EXPECT_EQ(outcome(closing), "");
    EXPECT_EQ(outcome(closingAgain), "");
    const auto recovery = lab.conversation->recovery();
    ASSERT_TRUE(recovery);
    // The recovery carries the choice whose write failed, here the refusal, so that it is not lost
    // with the conversation.
    EXPECT_FALSE(recovery->choice);
    // A closed conversation takes no more items and answers with the same error as a full queue.
    EXPECT_EQ(outcome(lab.receive("late")), "StateError: Original private ingress still owned");
}

// Runs the same refusal with a consent write that succeeds and with one that fails. In both the
// queue is already empty when the write begins; what follows depends on the write.
TEST(BitchatPrivateConversation, ARefusalRevokesTheQueuedPartsBeforeItsWriteAndFailsThemOnceStored)
{
    for (const bool writeFails : {false, true}) {
        SCOPED_TRACE(writeFails);
        ConversationLab lab;
        ASSERT_EQ(lab.decide(true), "");
        BitchatOutboxAccount account{kAccount, kAccount, lab.service.get(), [] { return true; }, [] { return true; },
                                     [](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> {
                                         co_return source;
                                     }};
        auto outbox = BitchatPrivateOutbox::create(account, [] {}, [] { return true; }, lab.cycle, lab.bobNoise,
                                                   lab.cycle->active(), lab.room);
        ASSERT_EQ(outcome(outbox->ready()), "");
        // Fails the test if it is ever called: the message must stay queued so that the refusal
        // has something to revoke.
        const BitchatPrivateOutbox::Writer never = [](QByteArray, BitchatGuard, BitchatGuard) -> QCoro::Task<> {
            ADD_FAILURE() << "nothing is dispatched";
            co_return;
        };
        ASSERT_EQ(outcome(outbox->bind([] { return true; }, [] { return false; }, lab.conversation->consent(),
                                       []() -> QCoro::Task<std::int64_t> { co_return 4096; },
                                       wendl::newBitchatToken(), never, never)),
                  "");
        ASSERT_EQ(outcome(outbox->send(wendl::BitchatTextPlan::privateMessage(QStringLiteral("hello")),
                                       std::make_shared<wendl::SocialProfileAction>([] { return true; }))),
                  "");
        ASSERT_EQ(outbox->queuedIds().size(), 1u);
        // The link through which a refusal reaches the queue; without it the conversation would
        // have no parts to revoke.
        lab.conversation->attachOutbox(outbox);

        std::optional<std::size_t> queuedAtWrite;
        // Notes the queue's length from inside the consent write. A value of 0 there proves that
        // the parts were revoked beforehand, and an empty optional would mean that the write never
        // ran.
        lab.beforeConsentWrite = [&] { queuedAtWrite = outbox->queuedIds().size(); };
        lab.failConsentWrite = writeFails;
        EXPECT_EQ(lab.decide(false), writeFails ? "StateError: consent write failed" : "");
        EXPECT_EQ(queuedAtWrite, std::optional<std::size_t>(0));
        const QString state = test::scalar(*lab.raw(), QStringLiteral("SELECT state FROM bitchat_private_messages "
                                                                      "WHERE outgoing = 1"));
        EXPECT_EQ(state, writeFails ? "0" : "4");
        // After a failed write the part is back in the queue and its row is unchanged; after a
        // stored refusal it is gone from the queue for good.
        EXPECT_EQ(outbox->queuedIds().size(), writeFails ? 1u : 0u);
        outcome(outbox->close());
    }
}

TEST(BitchatPrivateConversation, BlockingThePeerOrErasingHistoryRetiresItButMutingDoesNot)
{
    // Each change gets its own lab, because blocking and erasing leave the conversation unusable.
    for (const char *change : {"mute", "block", "erase"}) {
        SCOPED_TRACE(change);
        ConversationLab lab;
        ASSERT_TRUE(value(lab.receive("m1")));
        if (QByteArray(change) == "erase") {
            lab.service->retireBitchatHistory();
        } else {
            // Uses the very record the room lent to the conversation, so the choice takes effect
            // there without another load.
            ASSERT_TRUE(value(lab.moderation()->choose(
                std::make_shared<wendl::SocialProfileAction>([] { return true; }), QByteArray(change) == "block",
                QByteArray(change) == "mute")));
        }
        if (QByteArray(change) == "mute") {
            EXPECT_TRUE(lab.conversation->current());
            EXPECT_TRUE(value(lab.receive("m2")));
            continue;
        }
        EXPECT_EQ(outcome(lab.conversation->read("m1", [] { return true; })),
                  "StateError: Original private conversation retired");
        EXPECT_EQ(outcome(lab.conversation->firstIncomingSequence([] { return true; })),
                  "StateError: Original private conversation retired");
        // The calls that return a future report the retirement as an error, while this direct
        // query simply has no answer, although m1 had been received.
        EXPECT_FALSE(lab.conversation->receivedRevision("m1"));
    }
}

} // namespace
} // namespace wendloper
