// The private outbox over a real database file, a real persona cycle and consent, and a scripted
// peer that decrypts what leaves and answers with receipts through its own Noise channel.
#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_peer_moderation.h"
#include "service/bitchat/bitchat_private_outbox.h"

#include "wendloper/service/storage/database_test_support.h"
#include "bitchat/bitchat_noise_session.h"
#include "crypto/crypto.h"
#include "features/social/social_profile_action.h"
#include "support/aac_clips.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QRegularExpression>

#include <map>
#include <set>

namespace wendloper {
namespace {

using test::rows;
using wendl::BitchatGuard;
using wendl::test::errorText;
using wendl::test::run;
using wendl::test::settle;

// Each test builds an OutboxLab, binds a Link to its outbox, starts sends, retries, receipts or
// rebinds, and then compares two records: what the peer decrypted, kept in the Link, and the rows
// in the database, read by raw SQL as strings such as "1|1" for state and attempts. The tests show
// 0 as queued, 1 as sent, 2 as delivered, 3 as read, 4 as failed and 5 as media dispatched without
// automatic retry. A send needs an earlier bind, and a later bind sends nothing until a flush or
// retry follows.
const QString kAccount = QString(64, QLatin1Char('a'));
// The logged-in account the history is stored under, as in the program: not the mesh identity id.
const QString kHistoryAccount = QStringLiteral("device-1");

// Empty once the future completed, else its error.
template<typename T>
QString outcome(const wendl::Future<T> &future)
{
    try {
        // Waits until the shared future settles. A test may therefore start several operations,
        // keep their futures, and read each outcome later in the order it chooses.
        run(toTask(future));
        return {};
    } catch (...) {
        return errorText(std::current_exception());
    }
}

// The callback given here returns true, so the gesture can be refused only because it was claimed
// before. Each send, retry or cancel in the tests takes a new one.
std::shared_ptr<wendl::SocialProfileAction> gesture()
{
    return std::make_shared<wendl::SocialProfileAction>([] { return true; });
}

// A text that the private plan cuts into exactly `parts` parts.
QString textOf(int parts)
{
    // The repeated string ends in a space, which is trimmed so that the text has exactly `count`
    // words and no trailing blank. The number of parts then depends on the word count alone.
    const auto words = [](int count) { return QStringLiteral("word ").repeated(count).trimmed(); };
    const auto cut = [&](int count) { return wendl::BitchatTextPlan::privateMessage(words(count)).parts().size(); };
    int low = 1;
    int high = 1;
    // Doubling finds an upper bound whose text has at least `parts` parts. If 8 words are too few
    // and 16 are enough, the loop leaves high at 16 and low at 1. `parts` must be at least 1.
    while (cut(high) < parts) {
        high *= 2;
    }
    // Binary search for the smallest word count that reaches `parts`, keeping cut(high) >= parts
    // throughout. With low 1 and high 16 the first middle is 8; if that is too few, low becomes 9,
    // else high becomes 8.
    while (low < high) {
        const int middle = (low + high) / 2;
        if (cut(middle) < parts) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // The search only proves "at least parts". This check catches a plan whose part count jumps
    // over the wanted number, which would make every later expectation on row counts misleading.
    EXPECT_EQ(cut(low), parts);
    return words(low);
}

// The room: its history store and the peer moderation it lends.
struct Room : BitchatOutboxRoom {
    std::unique_ptr<BitchatHistoryStore> store;
    std::map<QString, std::shared_ptr<BitchatPeerModeration>> records;
    // Read through lambdas, so a change would reach moderation records that already exist as well
    // as the room itself.
    bool live = true;

    bool current() override { return live; }
    BitchatHistoryStore *historyStore() override { return store.get(); }
    wendl::Future<std::shared_ptr<BitchatPeerModeration>> moderation(const QString &fingerprint) override
    {
        // One record per fingerprint, created at the first request and shared by later ones. The
        // record is built on the store of that moment, so the map has to be cleared before the
        // store is replaced, as the restart test does.
        auto &record = records[fingerprint];
        if (!record) {
            record = std::make_shared<BitchatPeerModeration>([this] { return live; }, *store, fingerprint);
        }
        // The pointer goes into the coroutine as a parameter, not as a capture. The temporary
        // lambda dies at the end of this statement, while a parameter lives in the coroutine frame
        // across the co_await.
        auto loaded = record;
        return wendl::share([](std::shared_ptr<BitchatPeerModeration> r)
                                -> QCoro::Task<std::shared_ptr<BitchatPeerModeration>> {
            co_await r->ready();
            co_return r;
        }(loaded));
    }
    // Nothing to release: the records stay in the map until a test clears it, whatever the
    // borrower returns.
    void giveBack(const BitchatModerationLoan &) override {}
};

// One link to the peer: writes through the hand-off hook as the link layer does, and the peer
// answers what it decrypts as its script says.
struct Link {
    // The identity of the link for the outbox. Binding the same Link again keeps the token and
    // causes no new dispatch, while a new Link brings a new token and lets unacknowledged parts go
    // out again.
    wendl::BitchatToken token = wendl::newBitchatToken();
    bool allow = true;
    // Whether the peer's route over this link is open.
    bool route = true;
    // Dispatches allowed before the budget runs out; negative: no bound.
    int budget = -1;
    // The value the bind's frame size callback returns. It is read at call time, so a test can
    // shrink it after binding to make a clip too large for the link.
    std::int64_t frameBytes = 4096;
    // Message ids of the decrypted texts in arrival order, which lets a test compare order as well
    // as number. Files are only counted, in the next field.
    std::vector<QString> sent;
    int files = 0;

    bool allows()
    {
        // A refusal costs nothing, while each granted call takes one from a positive budget. With
        // budget 1 the first call returns true and leaves 0, and the second returns false. A
        // negative budget is never touched.
        if (!allow || budget == 0) {
            return false;
        }
        if (budget > 0) {
            --budget;
        }
        return true;
    }
};

// Holds both ends of the conversation. Its callbacks capture this and read the fields when called,
// so changing `images`, `onChange` or `answers` in the middle of a test affects an outbox that
// already exists.
struct OutboxLab : test::DatabaseFixture {
    std::int64_t epoch = 1;
    // Microseconds, as Timestamp::fromMicros takes them: 1'700'000'000 seconds. The tests leave
    // the clock standing, so no outcome here comes from time passing.
    std::int64_t now = 1'700'000'000'000'000;
    wendl::BitchatNoiseKeyPair personaKeys;
    // The key factory also leaves the generated pair in personaKeys, because connect() needs the
    // same key pair to run the Noise handshake as the active persona. Were a second generation
    // made, its pair would replace the first.
    std::shared_ptr<wendl::BitchatPersonaCycle> cycle = wendl::BitchatPersonaCycle::withFactory(
        [this] { return wendl::Timestamp::fromMicros(now); },
        [this](BitchatGuard live) {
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
        [] { return true; }, [this] { return epoch; },
        [](wendl::BitchatGenerationPtr) -> QCoro::Task<> { co_return; });
    std::shared_ptr<const wendl::crypto::X25519KeyPair> bobStatic =
        std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate());
    // The peer's fingerprint: the SHA-256 of Bob's static public key as 64 hex digits.
    // consentFor() binds the channel to the first 8 bytes of the same hash, so the outbox and the
    // channel name the same peer.
    QString bobNoise = QString::fromLatin1(wendl::crypto::sha256(bobStatic->publicKey()).toHex());
    std::shared_ptr<Room> room = std::make_shared<Room>();
    // The persona's end of the encrypted channel. `b` below is Bob's end: what one of them seals,
    // only the other can receive.
    std::shared_ptr<wendl::BitchatPeerChannel> a;
    std::shared_ptr<wendl::BitchatPeerChannel> b;
    std::shared_ptr<wendl::BitchatPrivateConsent> consent;
    // Consent storage in memory, keyed by space and id joined together. It outlives a single
    // consent record, so a later record can load a decision taken earlier.
    std::map<QString, QString> consentRows;
    std::shared_ptr<BitchatPrivateOutbox> outbox;
    int changes = 0;
    std::function<void()> onChange;
    // The photo guard of the mode runtime.
    bool images = true;

    // What the peer answers for each text it decrypts, and whether it answers from inside the
    // write (before the dispatch is recorded).
    std::vector<wendl::BitchatReceiptKind> answers;
    bool answerInline = false;
    // The result of each receipt given from inside a write, in the order they were answered. The
    // writer has no caller in the test that could take these results directly.
    std::vector<bool> answered;

    OutboxLab()
    {
        // The order matters. The database is opened before a store uses it, and maintain() has to
        // create the active generation before connect() and make() ask the cycle for it.
        run(service->database());
        room->store = roomStore();
        EXPECT_TRUE(run(toTask(cycle->maintain())));
        connect();
        outbox = make();
    }
    ~OutboxLab()
    {
        // Closed here while the service, store and cycle are still alive, since members are
        // destroyed only after this body. An error of the close is dropped, and the pointer is
        // empty if a test released the outbox itself.
        if (outbox) {
            outcome(outbox->close());
        }
    }

    std::unique_ptr<BitchatHistoryStore> roomStore()
    {
        return std::make_unique<BitchatHistoryStore>(kHistoryAccount, [] { return true; }, *service,
                                                     QString(16, QLatin1Char('0')));
    }

    // A fresh Noise session between the active persona and Bob, and an accepted consent over it.
    void connect()
    {
        // Persona, snapshot and keys have to belong to the same generation. The channel ends go
        // into `a` and `b`, which the writer and the receipt helpers use.
        auto generation = cycle->active();
        consent = consentFor(generation->persona(), generation->snapshot(), personaKeys, &a, &b);
    }
    std::shared_ptr<wendl::BitchatPrivateConsent> consentFor(std::shared_ptr<wendl::BitchatPersona> persona,
                                                             wendl::BitchatPersonaSnapshotPtr snapshot,
                                                             wendl::BitchatNoiseKeyPair keys,
                                                             std::shared_ptr<wendl::BitchatPeerChannel> *ours,
                                                             std::shared_ptr<wendl::BitchatPeerChannel> *theirs)
    {
        const auto yes = [] { return true; };
        // `true` makes this side the initiator and `false` below makes Bob the responder. Each
        // side gets its own static key and a new ephemeral one for this session.
        auto alice = std::make_shared<wendl::BitchatNoiseSession>(
            true, keys, std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate()),
            yes);
        auto bob = std::make_shared<wendl::BitchatNoiseSession>(
            false, bobStatic,
            std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate()), yes);
        // The handshake is three messages in strict turn: Alice to Bob, Bob to Alice, Alice to
        // Bob. Each must be read before the next is written, and the channels are bound only after
        // the third.
        run(bob->readMessage(run(alice->writeMessage())));
        run(alice->readMessage(run(bob->writeMessage())));
        run(bob->readMessage(run(alice->writeMessage())));
        *ours = wendl::BitchatPeerChannel::bind(yes, wendl::crypto::sha256(bobStatic->publicKey()).left(8), alice);
        *theirs = wendl::BitchatPeerChannel::bind(yes, wendl::crypto::sha256(keys->publicKey()).left(8), bob);
        auto record = wendl::BitchatPrivateConsent::create(
            kAccount, *ours,
            [this](QString space, wendl::BitchatPrivateConsent::Writes writes, QStringList,
                   BitchatGuard canCommit) -> QCoro::Task<> {
                // The guard is asked before the first row is changed, so a cancelled commit leaves
                // consentRows as it was.
                if (!canCommit()) {
                    throw wendl::StateError(QStringLiteral("cancelled"));
                }
                for (auto &[id, data] : writes) {
                    consentRows[space + id] = data;
                }
                co_return;
            },
            yes, persona,
            [this](QString space, QString id) -> QCoro::Task<std::optional<QString>> {
                const auto found = consentRows.find(space + id);
                co_return found == consentRows.end() ? std::nullopt : std::optional<QString>(found->second);
            },
            std::nullopt, snapshot);
        EXPECT_EQ(outcome(record->ready()), "");
        // A record may load as already accepted from consentRows. Only otherwise is the decision
        // taken here, so callers get an accepted consent either way.
        if (record->state() != wendl::BitchatConsentState::accepted) {
            EXPECT_EQ(outcome(record->decide(true, std::make_shared<wendl::BitchatConsentAction>(yes))), "");
        }
        return record;
    }

    std::shared_ptr<BitchatPrivateOutbox> make()
    {
        // The images callback reads the lab's field each time, which is how a test turns the photo
        // guard off under a live outbox. The last callback hands an attachment back unchanged.
        BitchatOutboxAccount account{kAccount, kHistoryAccount, service.get(), [] { return true; }, [this] { return images; },
                                     [](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> {
                                         co_return source;
                                     }};
        auto made = BitchatPrivateOutbox::create(
            account,
            [this] {
                // The count goes up before the hook runs. The hook is called from inside an outbox
                // operation, which lets a test interfere between two of its steps.
                ++changes;
                if (onChange) {
                    onChange();
                }
            },
            [] { return true; }, cycle, bobNoise, cycle->active(), room);
        // Pending rows are restored, and those of other personas failed, by the time ready()
        // completes. Tests may read queuedIds() or the rows straight after make().
        EXPECT_EQ(outcome(made->ready()), "");
        return made;
    }

    // A static coroutine with the lab and link as parameters: its frame holds all it needs and
    // does not depend on the writer lambda that called it. It throws when the dispatch is refused
    // and otherwise returns once Bob has decrypted the bytes.
    static QCoro::Task<> write(OutboxLab *lab, Link *link, QByteArray bytes, BitchatGuard gate, BitchatGuard handoff)
    {
        // The gate is asked first, and if it refuses, the hand-off hook is not called at all. Both
        // come before the peer sees a byte, so a refused dispatch leaves no trace in the Link.
        if (!gate() || !handoff()) {
            throw wendl::StateError(QStringLiteral("Original private dispatch refused"));
        }
        wendl::BitchatChannelEventPtr event;
        try {
            event = co_await lab->b->receive(bytes, [] { return true; }, [] { return true; });
        } catch (...) {
            // The failure is recorded here as well as rethrown. An outbox that absorbs a writer's
            // error would otherwise hide that Bob could not decrypt what it sent.
            ADD_FAILURE() << errorText(std::current_exception()).toStdString();
            throw;
        }
        // Files end here, so `answers` applies to texts only. A test that wants a receipt for a
        // clip sends it later through answer().
        if (std::dynamic_pointer_cast<const wendl::BitchatChannelFile>(event)) {
            link->files += 1;
            co_return;
        }
        const auto message = std::dynamic_pointer_cast<const wendl::BitchatChannelMessage>(event);
        if (!message) {
            co_return;
        }
        const QString id = message->message().messageId();
        link->sent.push_back(id);
        if (lab->answerInline) {
            for (wendl::BitchatReceiptKind kind : lab->answers) {
                // The write stays suspended until each receipt is answered. The outbox therefore
                // has to settle a receipt for a part while the writer of that same part has not
                // returned, or both would wait for each other.
                lab->answered.push_back(co_await toTask(lab->outbox->receiveReceipt(co_await lab->receipt(kind, id),
                                                                                     [] { return true; })));
            }
        }
    }

    wendl::Future<void> bind(Link &link, std::shared_ptr<wendl::BitchatPrivateConsent> record = {})
    {
        BitchatPrivateOutbox::Writer writer = [this, &link](QByteArray bytes, BitchatGuard gate, BitchatGuard hook) {
            // The callbacks made in this method refer to the Link itself, not to a copy, so it
            // must stay alive and at the same address as long as the outbox may call them.
            return write(this, &link, std::move(bytes), std::move(gate), std::move(hook));
        };
        // Without a record the consent from connect() is used. One writer fills both writer
        // places, and write() tells texts from files by the event Bob decrypts.
        return outbox->bind([&link] { return link.route; }, [&link] { return link.allows(); }, record ? record : consent,
                            [&link]() -> QCoro::Task<std::int64_t> { co_return link.frameBytes; }, link.token,
                            writer, writer);
    }

    void bobAnnounces(std::uint64_t capabilities)
    {
        // The capabilities decide how media is treated. With `privateFiles` a clip goes once and
        // ends in state 5; with `announced` it stays in state 1 and is sent again over a new link.
        // Calling this twice with equal capabilities still counts as a new announcement.
        const QByteArray state = run(b->sendPeerState(capabilities, QByteArray(32, 'k')));
        // The channel consumes a peer state itself and yields no event, hence the null result.
        EXPECT_EQ(run(a->receive(state, [] { return true; })), nullptr);
        // So that Bob takes our files.
        const QByteArray ours = run(a->sendPeerState(wendl::BitchatPeerState::announced, QByteArray(32, 'j')));
        EXPECT_EQ(run(b->receive(ours, [] { return true; })), nullptr);
    }
    static std::shared_ptr<PreparedBitchatVoice> clip(qsizetype bytes = 0)
    {
        QByteArray m4a = wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a"));
        if (bytes > 0) {
            m4a = wendl::test::paddedClip(m4a, bytes);
        }
        // The reader callback ignores its argument and returns the clip from memory, so the null
        // source at the end is never opened.
        return run(PreparedBitchatVoice::prepare(
            [] { return true; }, QStringLiteral("voice_0123456789abcdef.m4a"),
            [m4a](AttachmentFilePtr) -> QCoro::Task<AttachmentFilePtr> {
                co_return std::make_shared<const NamedMemoryFile>(m4a, QStringLiteral("clip"));
            },
            nullptr));
    }
    static std::shared_ptr<PreparedBitchatImage> photo(QString name = QStringLiteral(
                                                           "img_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.jpg"),
                                                       QRgb colour = qRgb(90, 140, 200))
    {
        // A solid colour at a fixed size gives the same bytes for the same arguments. The photo
        // admission test depends on this when it offers the same photo a second time; another name
        // and colour make a different one.
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(image.save(&buffer, "JPEG"));
        return run(PreparedBitchatImage::prepare(
            [] { return true; }, std::move(name),
            [jpeg](AttachmentFilePtr) -> QCoro::Task<AttachmentFilePtr> {
                co_return std::make_shared<const NamedMemoryFile>(jpeg, QStringLiteral("photo"));
            },
            nullptr));
    }
    // Bob announces a new state as soon as a photo or voice draft appears, while it is admitted.
    void announceDuringAdmission()
    {
        // Sealed before the hook is installed, so that the hook itself only has to start the
        // receiving side.
        const QByteArray state = run(b->sendPeerState(wendl::BitchatPeerState::privateFiles, QByteArray(32, 'n')));
        onChange = [this, state] {
            // Runs at the first change that shows a draft. The stored task both keeps the receive
            // alive until it ends and stops later changes from feeding the same ciphertext to the
            // channel again.
            if ((outbox->imageDraft() || outbox->voiceDraft()) && !announcing) {
                announcing.emplace(a->receive(state, [] { return true; }));
            }
        };
    }
    std::optional<QCoro::Task<wendl::BitchatChannelEventPtr>> announcing;
    // state|attempts|message_type of the voice rows, and how many clips are stored.
    QStringList voiceRows()
    {
        return fileRows(1);
    }
    QStringList fileRows(int type)
    {
        // The body is selected too, and it is empty for media: "5|1|1|" is state 5, one attempt,
        // type 1, no body. Type 1 is voice and 2 is a photo. There is no ordering, which is enough
        // while a test has one row of the type.
        return rows(*raw(), QStringLiteral("SELECT state, attempts, message_type, body FROM bitchat_private_messages "
                                           "WHERE message_type = %1").arg(type));
    }
    QString mediaCount() { return test::scalar(*raw(), QStringLiteral("SELECT COUNT(*) FROM bitchat_media")); }

    // Bob's receipt as Alice's channel yields it.
    QCoro::Task<std::shared_ptr<const wendl::BitchatChannelReceipt>> receipt(wendl::BitchatReceiptKind kind,
                                                                              QString id)
    {
        // Bob seals the receipt and Alice's end opens it, so the outbox gets an object from its
        // own channel and not one built by the test. Any other kind of event would give null.
        const QByteArray ciphertext = co_await b->sendReceipt(kind, id);
        co_return std::dynamic_pointer_cast<const wendl::BitchatChannelReceipt>(
            co_await a->receive(ciphertext, [] { return true; }));
    }
    bool answer(wendl::BitchatReceiptKind kind, const QString &id)
    {
        // True means that the receipt raised the stored state. False means that it changed
        // nothing, for instance a repeat or a part whose owner is gone.
        return run(outbox->receiveReceipt(run(receipt(kind, id)), [] { return true; }));
    }

    // state|attempts of every outgoing row, oldest first.
    QStringList stored(const QString &persona = {})
    {
        return rows(*raw(), QStringLiteral("SELECT state, attempts FROM bitchat_private_messages WHERE outgoing = 1 %1 "
                                           "ORDER BY sequence")
                                .arg(persona.isEmpty() ? QString()
                                                       : QStringLiteral("AND persona = '%1'").arg(persona)));
    }
    QStringList ids()
    {
        return rows(*raw(), QStringLiteral("SELECT message_id FROM bitchat_private_messages WHERE outgoing = 1 "
                                           "ORDER BY sequence"));
    }
    wendl::Future<void> send(int parts)
    {
        // Returns without waiting. This is what lets a test start a second send, a flush or a bind
        // while the first is still running.
        return outbox->send(wendl::BitchatTextPlan::privateMessage(textOf(parts)), gesture());
    }
};

QStringList repeated(const QString &row, int times)
{
    QStringList out;
    for (int i = 0; i < times; ++i) {
        out.append(row);
    }
    return out;
}

TEST(BitchatPrivateOutbox, ATextGoesFromQueuedToSentToDeliveredToReadForEveryPart)
{
    OutboxLab lab;
    Link link;
    // A bound link that grants no dispatch. The send still succeeds, because success means that
    // the parts are stored and queued, not that they left.
    link.allow = false;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    ASSERT_EQ(outcome(lab.send(3)), "");
    EXPECT_EQ(lab.stored(), repeated("0|0", 3));
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(lab.outbox->queuedIds().size(), 3u);

    link.allow = true;
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_EQ(lab.stored(), repeated("1|1", 3));
    EXPECT_EQ(QStringList(link.sent.begin(), link.sent.end()), lab.ids());

    for (const QString &id : lab.ids()) {
        EXPECT_TRUE(lab.answer(wendl::BitchatReceiptKind::delivered, id));
    }
    EXPECT_EQ(lab.stored(), repeated("2|1", 3));
    // A delivered part leaves the queue, yet the read receipts below still find it and raise it
    // from 2 to 3.
    EXPECT_TRUE(lab.outbox->queuedIds().empty());
    for (const QString &id : lab.ids()) {
        EXPECT_TRUE(lab.answer(wendl::BitchatReceiptKind::read, id));
        // A delivered receipt after the read one changes nothing.
        EXPECT_FALSE(lab.answer(wendl::BitchatReceiptKind::delivered, id));
    }
    EXPECT_EQ(lab.stored(), repeated("3|1", 3));
    EXPECT_EQ(link.sent.size(), 3u);
}

TEST(BitchatPrivateOutbox, AReceiptBeforeTheDispatchIsRecordedWaitsForTheRecording)
{
    OutboxLab lab;
    Link link;
    lab.answerInline = true;
    lab.answers = {wendl::BitchatReceiptKind::delivered};
    ASSERT_EQ(outcome(lab.bind(link)), "");
    ASSERT_EQ(outcome(lab.send(2)), "");
    // Each receipt came while its part was being written; it was committed only after the count.
    EXPECT_EQ(lab.answered, (std::vector<bool>{true, true}));
    EXPECT_EQ(lab.stored(), repeated("2|1", 2));
}

TEST(BitchatPrivateOutbox, ABurstOfReceiptsIsAppliedInOrderAndOnlyThe101stIsRefused)
{
    OutboxLab lab;
    Link link;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    ASSERT_EQ(outcome(lab.send(30)), "");
    ASSERT_EQ(lab.stored(), repeated("1|1", 30));
    const QStringList ids = lab.ids();

    // All 30 handed over at once, while the first is being applied.
    std::vector<std::shared_ptr<const wendl::BitchatChannelReceipt>> delivered;
    // The read receipts are decrypted now along with the delivered ones but held back for the
    // second wave, so that filling the queue there needs no channel work in between.
    std::vector<std::shared_ptr<const wendl::BitchatChannelReceipt>> read;
    for (const QString &id : ids) {
        delivered.push_back(run(lab.receipt(wendl::BitchatReceiptKind::delivered, id)));
        read.push_back(run(lab.receipt(wendl::BitchatReceiptKind::read, id)));
    }
    std::vector<wendl::Future<bool>> answers;
    for (const auto &receipt : delivered) {
        answers.push_back(lab.outbox->receiveReceipt(receipt, [] { return true; }));
    }
    for (const auto &answer : answers) {
        EXPECT_TRUE(run(answer));
    }
    EXPECT_EQ(lab.stored(), repeated("2|1", 30));

    // One being applied and 100 waiting behind it; the next one is answered false at once.
    std::vector<wendl::Future<bool>> waiting;
    // The index wraps over 30 receipts: calls 0 to 29 are distinct and calls 30 to 100 repeat
    // them, ending at receipt 10. The 30 first ones raise a row from 2 to 3, and the other 71 are
    // accepted into the queue but answered false.
    for (int i = 0; i < 101; ++i) {
        waiting.push_back(lab.outbox->receiveReceipt(read[std::size_t(i % 30)], [] { return true; }));
    }
    // Must come before any of the waiting futures is run, since running one lets the queue drain
    // and would make room for this receipt.
    const wendl::Future<bool> refused = lab.outbox->receiveReceipt(read[0], [] { return true; });
    ASSERT_TRUE(refused.isReady());
    EXPECT_FALSE(refused.result());
    int accepted = 0;
    for (const auto &answer : waiting) {
        accepted += run(answer) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 30);
    EXPECT_EQ(lab.stored(), repeated("3|1", 30));
}

TEST(BitchatPrivateOutbox, ARebindOverAnotherLinkSendsAgainAndTheSameLinkSendsNothing)
{
    OutboxLab lab;
    Link first;
    ASSERT_EQ(outcome(lab.bind(first)), "");
    ASSERT_EQ(outcome(lab.send(2)), "");
    ASSERT_EQ(first.sent.size(), 2u);

    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    // The same token is bound again, so the outbox still counts both parts as dispatched over this
    // link and the flush has nothing to do.
    ASSERT_EQ(outcome(lab.bind(first)), "");
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_EQ(first.sent.size(), 2u);
    EXPECT_EQ(lab.stored(), repeated("1|1", 2));

    Link second;
    ASSERT_EQ(outcome(lab.bind(second)), "");
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_EQ(QStringList(second.sent.begin(), second.sent.end()), lab.ids());
    EXPECT_EQ(lab.stored(), repeated("1|2", 2));

    // The slots of the first link are gone: its receipts change nothing; the second's count.
    const QString id = lab.ids().first();
    // The receipt belongs to the dispatch over the second link, which is why the row keeps its two
    // attempts and ends as "2|2".
    EXPECT_TRUE(lab.answer(wendl::BitchatReceiptKind::delivered, id));
    EXPECT_EQ(lab.stored(), (QStringList{"2|2", "1|2"}));
}

TEST(BitchatPrivateOutbox, PastOneHundredReceiptSlotsTheOldestAcknowledgedOneGoes)
{
    OutboxLab lab;
    Link link;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    ASSERT_EQ(outcome(lab.send(100)), "");
    const QStringList ids = lab.ids();
    for (const QString &id : ids) {
        ASSERT_TRUE(lab.answer(wendl::BitchatReceiptKind::delivered, id));
    }
    // A hundred slots outlive their parts; the next part takes the slot of the oldest one.
    ASSERT_EQ(outcome(lab.send(1)), "");
    EXPECT_EQ(link.sent.size(), 101u);
    // Refused because the slot is gone, not because of the row's state: the next part was
    // delivered just the same and is still raised to read.
    EXPECT_FALSE(lab.answer(wendl::BitchatReceiptKind::read, ids.first()));
    EXPECT_TRUE(lab.answer(wendl::BitchatReceiptKind::read, ids[1]));
    EXPECT_TRUE(lab.answer(wendl::BitchatReceiptKind::read, lab.ids().last()));
    const QStringList stored = lab.stored();
    EXPECT_EQ(stored.first(), "2|1");
    EXPECT_EQ(stored[1], "3|1");
    EXPECT_EQ(stored.last(), "3|1");
}

TEST(BitchatPrivateOutbox, TheEighthDispatchFailsThePartAndALaterReceiptStillRaisesIt)
{
    OutboxLab lab;
    // Held by pointer because the bind callbacks keep the address of each Link. A vector of plain
    // Links would move them when it grows.
    std::vector<std::unique_ptr<Link>> links;
    links.push_back(std::make_unique<Link>());
    ASSERT_EQ(outcome(lab.bind(*links.back())), "");
    ASSERT_EQ(outcome(lab.send(1)), "");
    // The send above was dispatch 1, and each new link adds one. The row goes "1|2", "1|3" and so
    // on up to "1|7", then "4|8".
    for (int i = 2; i <= 8; ++i) {
        links.push_back(std::make_unique<Link>());
        ASSERT_EQ(outcome(lab.bind(*links.back())), "");
        ASSERT_EQ(outcome(lab.outbox->flush()), "");
        EXPECT_EQ(lab.stored(), QStringList{QStringLiteral("%1|%2").arg(i == 8 ? 4 : 1).arg(i)});
    }
    EXPECT_TRUE(lab.answer(wendl::BitchatReceiptKind::delivered, lab.ids().first()));
    EXPECT_EQ(lab.stored(), QStringList{QStringLiteral("2|8")});

    // A ninth link after the receipt: the delivered part has no dispatch left to make and is no
    // longer queued.
    links.push_back(std::make_unique<Link>());
    ASSERT_EQ(outcome(lab.bind(*links.back())), "");
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_TRUE(links.back()->sent.empty());
    EXPECT_TRUE(lab.outbox->queuedIds().empty());
}

TEST(BitchatPrivateOutbox, TextValidityAndDraftRules)
{
    OutboxLab lab;
    Link link;
    // No binding yet: nothing accepted.
    EXPECT_EQ(outcome(lab.send(1)), "StateError: Original accepted private conversation unavailable");
    ASSERT_EQ(outcome(lab.bind(link)), "");
    // A text that alone exceeds 100 parts is refused before a draft exists, so the next send is
    // not blocked. A text with only blanks yields the same error.
    EXPECT_EQ(outcome(lab.send(101)), "BitchatOutboxFull: Bitchat outbox full");
    EXPECT_EQ(outcome(lab.outbox->send(wendl::BitchatTextPlan::privateMessage(QStringLiteral(" \n\t ")), gesture())),
              "BitchatOutboxFull: Bitchat outbox full");
    EXPECT_TRUE(lab.stored().isEmpty());

    // A used gesture is refused.
    auto used = gesture();
    ASSERT_TRUE(used->claim());
    // The message speaks of a draft although none exists here: a spent gesture and an unresolved
    // draft are refused in the same words.
    EXPECT_EQ(outcome(lab.outbox->send(wendl::BitchatTextPlan::privateMessage(QStringLiteral("hi")), used)),
              "StateError: Resolve the original private draft first");

    // A refused ticket commit keeps the draft; its cancellation fails the rows, which retry one by one.
    lab.onChange = [&] {
        // The hook commits the ticket before the outbox does, so the outbox finds its own ticket
        // already taken and stops. The check for `committed` keeps later changes from committing
        // it again.
        if (lab.outbox->draft() && !lab.outbox->draft()->ticket.committed) {
            lab.cycle->committedPrivateOutgoing(lab.outbox->draft()->ticket);
        }
    };
    EXPECT_EQ(outcome(lab.send(2)), "StateError: Original private retention ticket retired");
    lab.onChange = nullptr;
    ASSERT_TRUE(lab.outbox->draft());
    // The rows were written before the ticket was to be committed, so a refused commit leaves them
    // stored and undispatched.
    EXPECT_EQ(lab.stored(), repeated("0|0", 2));
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(outcome(lab.send(1)), "StateError: Resolve the original private draft first");
    EXPECT_EQ(outcome(lab.outbox->retry(lab.ids().first(), gesture())),
              "StateError: Resolve the original private draft first");
    ASSERT_EQ(outcome(lab.outbox->cancelDraft(gesture())), "");
    EXPECT_FALSE(lab.outbox->draft());
    EXPECT_EQ(lab.stored(), repeated("4|0", 2));
    EXPECT_EQ(outcome(lab.outbox->cancelDraft(gesture())), "StateError: Original private draft unavailable");

    // A retry covers only the named part: the first row goes from "4|0" to "1|1" and the second
    // stays failed until its own retry.
    ASSERT_EQ(outcome(lab.outbox->retry(lab.ids().first(), gesture())), "");
    EXPECT_EQ(lab.stored(), (QStringList{"1|1", "4|0"}));
    EXPECT_EQ(link.sent.size(), 1u);
    ASSERT_EQ(outcome(lab.outbox->retry(lab.ids().last(), gesture())), "");
    EXPECT_EQ(lab.stored(), repeated("1|1", 2));
    EXPECT_EQ(outcome(lab.outbox->retry(QStringLiteral("missing"), gesture())),
              "StateError: Original private text part unavailable");
}

TEST(BitchatPrivateOutbox, ExclusiveOperationsBindsAndFlushes)
{
    OutboxLab lab;
    // Without a binding, or without a route, a flush sends nothing and does not fail.
    EXPECT_EQ(outcome(lab.outbox->flush()), "");
    Link link;
    link.route = false;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    link.allow = false;
    ASSERT_EQ(outcome(lab.send(1)), "");
    link.allow = true;
    // The budget is open again here, so the closed route alone holds the part back.
    EXPECT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_TRUE(link.sent.empty());
    link.route = true;

    // A flush during a send is the send; a second send and a retry are refused.
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    ASSERT_EQ(link.sent.size(), 1u);
    const wendl::Future<void> sending = lab.send(3);
    EXPECT_EQ(outcome(lab.send(1)), "StateError: Original outgoing operation still owned");
    EXPECT_EQ(outcome(lab.outbox->retry(lab.ids().first(), gesture())),
              "StateError: Original outgoing operation still owned");
    // Joins the send in progress where the two calls above were refused. Four texts have left by
    // the end: one from before and the three of this send.
    const wendl::Future<void> flushing = lab.outbox->flush();
    EXPECT_EQ(outcome(sending), "");
    EXPECT_EQ(outcome(flushing), "");
    EXPECT_EQ(link.sent.size(), 4u);
    EXPECT_EQ(lab.stored(), repeated("1|1", 4));

    // A bind during a send waits for it; the send stops at the replaced binding and keeps its draft,
    // which the new binding then sends.
    Link other;
    const wendl::Future<void> interrupted = lab.send(2);
    const wendl::Future<void> rebinding = lab.bind(other);
    EXPECT_FALSE(rebinding.isReady());
    EXPECT_EQ(outcome(interrupted), "StateError: Original private admission retired");
    // The waiting bind ends with the same error as the send it interrupted, and has to be made
    // again below.
    EXPECT_EQ(outcome(rebinding), "StateError: Original private admission retired");
    ASSERT_TRUE(lab.outbox->draft());
    ASSERT_EQ(outcome(lab.bind(other)), "");
    ASSERT_EQ(outcome(lab.outbox->retryAdmission(gesture())), "");
    // Four earlier parts without a receipt go out again over the new link, plus the two of the
    // draft: 6. The old link stays at 4.
    EXPECT_EQ(other.sent.size(), 6u);
    EXPECT_EQ(link.sent.size(), 4u);

    // A consent of another persona does not bind; the earlier binding stays.
    auto keys = std::make_shared<wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate());
    auto stranger = wendl::BitchatPersona::withKeyFactories(
        [] { return true; },
        [keys]() -> QCoro::Task<wendl::BitchatNoiseKeyPair> {
            wendl::BitchatNoiseKeyPair pair = keys;
            co_return pair;
        },
        []() -> QCoro::Task<wendl::BitchatEd25519KeyPair> {
            co_return std::make_shared<wendl::crypto::Ed25519KeyPair>(wendl::crypto::Ed25519KeyPair::generate());
        });
    // The snapshot read below is available only after the keys have been prepared.
    run(toTask(stranger->prepare()));
    std::shared_ptr<wendl::BitchatPeerChannel> ours, theirs;
    // The channel ends go into locals, so `a` and `b`, and with them the consent the lab binds by
    // default, stay those of the active persona.
    auto foreign = lab.consentFor(stranger, stranger->snapshot(), keys, &ours, &theirs);
    Link third;
    EXPECT_EQ(outcome(lab.bind(third, foreign)), "ArgumentError: Original outbox Noise binding mismatch");
    EXPECT_FALSE(lab.outbox->pendingBind());
    ASSERT_EQ(outcome(lab.send(1)), "");
    // Six texts before and one now, which shows that the refused bind left the earlier binding in
    // use.
    EXPECT_EQ(other.sent.size(), 7u);
    EXPECT_TRUE(third.sent.empty());
}

TEST(BitchatPrivateOutbox, AfterAHistoryErasureEveryCallIsRetired)
{
    OutboxLab lab;
    Link link;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    // Retires the history under an outbox that is bound and otherwise ready, so the refusals below
    // cannot come from an absent binding or an open draft.
    lab.service->retireBitchatHistory();
    EXPECT_EQ(outcome(lab.send(1)), "StateError: Original private outbox retired");
    EXPECT_EQ(outcome(lab.outbox->flush()), "StateError: Original private outbox retired");
    EXPECT_EQ(outcome(lab.outbox->retry(QStringLiteral("x"), gesture())),
              "StateError: Original private outbox retired");
    EXPECT_FALSE(lab.outbox->current());
}

TEST(BitchatPrivateOutbox, ARestartSendsThePendingPartsAgain)
{
    OutboxLab lab;
    {
        Link once;
        // One dispatch is granted. The first part leaves, and the send still succeeds with the
        // other two queued.
        once.budget = 1;
        ASSERT_EQ(outcome(lab.bind(once)), "");
        ASSERT_EQ(outcome(lab.send(3)), "");
        ASSERT_EQ(once.sent.size(), 1u);
    }
    ASSERT_EQ(lab.stored(), (QStringList{"1|1", "0|0", "0|0"}));
    // The order follows ownership: the outbox is closed and dropped first, then the moderation
    // records, then the store, and only then is the service replaced. The persona cycle stays, so
    // the restored rows still belong to the active persona.
    ASSERT_EQ(outcome(lab.outbox->close()), "");
    lab.outbox.reset();
    lab.room->records.clear();
    run(lab.room->store->close());
    lab.service = lab.makeService();
    run(lab.service->database());
    lab.room->store = lab.roomStore();

    lab.outbox = lab.make();
    // All three count as queued, including the one in state 1: a sent part without a receipt is
    // still pending.
    EXPECT_EQ(lab.outbox->queuedIds().size(), 3u);
    Link after;
    lab.answerInline = true;
    lab.answers = {wendl::BitchatReceiptKind::delivered};
    ASSERT_EQ(outcome(lab.bind(after)), "");
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_EQ(QStringList(after.sent.begin(), after.sent.end()), lab.ids());
    // The first part has one dispatch from before the restart and one after it, so its count
    // survived in the database. The others were sent only once.
    EXPECT_EQ(lab.stored(), (QStringList{"2|2", "2|1", "2|1"}));
}

TEST(BitchatPrivateOutbox, ARestartSendsAQueuedClipAgainWithItsStoredFile)
{
    OutboxLab lab;
    lab.bobAnnounces(wendl::BitchatPeerState::announced);
    {
        Link closed;
        closed.allow = false;
        ASSERT_EQ(outcome(lab.bind(closed)), "");
        ASSERT_EQ(outcome(lab.outbox->sendVoice(OutboxLab::clip(), gesture())), "");
        ASSERT_EQ(outcome(lab.send(1)), "");
    }
    ASSERT_EQ(outcome(lab.outbox->close()), "");
    // Only the outbox is new here; the service and store stay. The prepared clip from the block
    // above is gone, so the file sent below has to come from the stored media.
    lab.outbox = lab.make();
    const QStringList ids = lab.ids();
    EXPECT_EQ(lab.outbox->queuedIds(), (std::vector<QString>(ids.begin(), ids.end())));
    Link after;
    ASSERT_EQ(outcome(lab.bind(after)), "");
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_EQ(after.files, 1);
    EXPECT_EQ(after.sent.size(), 1u);
    EXPECT_EQ(lab.stored(), repeated("1|1", 2));
}

TEST(BitchatPrivateOutbox, AnOutboxOfANewPersonaFailsThePendingRowsOfTheOthers)
{
    OutboxLab lab;
    Link link;
    link.allow = false;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    ASSERT_EQ(outcome(lab.send(2)), "");
    ASSERT_EQ(lab.stored(), repeated("0|0", 2));

    // The first row as one of another persona of the account; a new outbox fails it at ready.
    lab.raw()->execute(QStringLiteral("UPDATE bitchat_private_messages SET persona = 'ffffffffffffffff' WHERE "
                                      "sequence = (SELECT MIN(sequence) FROM bitchat_private_messages)"));
    auto newer = lab.make();
    EXPECT_EQ(lab.stored(), (QStringList{"4|0", "0|0"}));
    // Closed by hand, because the lab's destructor closes only its own outbox.
    EXPECT_EQ(outcome(newer->close()), "");
}

TEST(BitchatPrivateOutbox, OneHundredPendingPartsPerPeerOverTwoPersonas)
{
    OutboxLab lab;
    Link link;
    link.allow = false;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    ASSERT_EQ(outcome(lab.send(100)), "");
    ASSERT_EQ(lab.stored(), repeated("0|0", 100));
    EXPECT_EQ(outcome(lab.send(1)), "BitchatOutboxFull: Bitchat outbox full");
    // Unlike a text that is too long by itself, one that merely finds no room keeps its draft. It
    // has to be cancelled before the next send.
    ASSERT_TRUE(lab.outbox->draft());
    ASSERT_EQ(outcome(lab.outbox->cancelDraft(gesture())), "");
    EXPECT_EQ(lab.stored().size(), 100);

    // 60 of this persona and 40 of another: the next text does not fit, and none of it is stored.
    lab.raw()->execute(QStringLiteral("UPDATE bitchat_private_messages SET persona = 'ffffffffffffffff' WHERE "
                                      "sequence IN (SELECT sequence FROM bitchat_private_messages LIMIT 40)"));
    // One of the 60 own rows is failed, which leaves 59 + 40 = 99 pending. Two more would make 101
    // and one makes 100. Were only the active persona counted, 59 + 2 would have fitted.
    lab.raw()->execute(QStringLiteral("UPDATE bitchat_private_messages SET state = 4 WHERE "
                                      "persona != 'ffffffffffffffff' AND "
                                      "sequence IN (SELECT sequence FROM bitchat_private_messages WHERE "
                                      "persona != 'ffffffffffffffff' LIMIT 1)"));
    // 99 pending over both personas: two more do not fit, and nothing of them is stored; one does.
    ASSERT_EQ(outcome(lab.send(2)), "BitchatOutboxFull: Bitchat outbox full");
    EXPECT_EQ(lab.stored().size(), 100);
    ASSERT_EQ(outcome(lab.outbox->cancelDraft(gesture())), "");
    ASSERT_EQ(outcome(lab.send(1)), "");
    EXPECT_EQ(lab.stored().size(), 101);
}

TEST(BitchatPrivateOutbox, VoiceNeedsAPeerThatTakesPrivateFilesAndALinkBudgetThatFitsTheClip)
{
    OutboxLab lab;
    Link link;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    const BitchatGuard without = lab.outbox->captureVoicePurpose();
    EXPECT_FALSE(without());
    EXPECT_EQ(outcome(lab.outbox->sendVoice(OutboxLab::clip(), gesture())),
              "StateError: Original accepted private voice unavailable");
    EXPECT_EQ(outcome(lab.outbox->readVoiceFrameBytes()), "StateError: Original accepted private voice unavailable");

    lab.bobAnnounces(wendl::BitchatPeerState::privateFiles);
    // The guard was captured before Bob announced anything and stays false afterwards. A purpose
    // is tied to the announcement it was taken under, so it has to be captured anew.
    EXPECT_FALSE(without());
    const BitchatGuard purpose = lab.outbox->captureVoicePurpose();
    EXPECT_TRUE(purpose());
    EXPECT_EQ(run(lab.outbox->readVoiceFrameBytes()), 4096);

    // Too large for this link: refused before any draft or row exists.
    link.frameBytes = 64;
    EXPECT_EQ(outcome(lab.outbox->sendVoice(OutboxLab::clip(), gesture())),
              "BitchatVoiceTooLarge: Bitchat voice too large");
    EXPECT_FALSE(lab.outbox->voiceDraft());
    EXPECT_TRUE(lab.voiceRows().isEmpty());
    EXPECT_EQ(link.files, 0);

    // A new announcement ends the purpose taken before it.
    lab.bobAnnounces(wendl::BitchatPeerState::privateFiles);
    // The capabilities are the same as before; the new announcement alone is enough to end the
    // purpose.
    EXPECT_FALSE(purpose());
}

TEST(BitchatPrivateOutbox, AClipToAPeerWithoutAutomaticRetryGoesOnceUntilTheUserRetriesIt)
{
    OutboxLab lab;
    lab.bobAnnounces(wendl::BitchatPeerState::privateFiles);
    Link link;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    ASSERT_EQ(outcome(lab.outbox->sendVoice(OutboxLab::clip(), gesture())), "");
    EXPECT_EQ(link.files, 1);
    // State 5 keeps the clip out of the queue, so no flush will pick it up. Its media row stays,
    // and the retry below sends from it.
    EXPECT_EQ(lab.voiceRows(), QStringList{QStringLiteral("5|1|1|")});
    EXPECT_EQ(lab.mediaCount(), "1");
    EXPECT_TRUE(lab.outbox->queuedIds().empty());
    EXPECT_FALSE(lab.outbox->voiceDraft());

    // Not sent again over another link.
    Link other;
    ASSERT_EQ(outcome(lab.bind(other)), "");
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_EQ(other.files, 0);

    const QString id = test::scalar(*lab.raw(), QStringLiteral("SELECT message_id FROM bitchat_private_messages"));
    ASSERT_EQ(outcome(lab.outbox->retryVoice(id, gesture())), "");
    EXPECT_EQ(other.files, 1);
    // Attempts is 1 again and not 2: a retry by the user starts the count afresh.
    EXPECT_EQ(lab.voiceRows(), QStringList{QStringLiteral("5|1|1|")});
    EXPECT_EQ(outcome(lab.outbox->retryVoice(QStringLiteral("missing"), gesture())),
              "StateError: Original private voice unavailable");

    // The receipt of a part that already left the queue still counts.
    EXPECT_TRUE(lab.answer(wendl::BitchatReceiptKind::delivered, id));
    EXPECT_EQ(lab.voiceRows(), QStringList{QStringLiteral("2|1|1|")});
}

TEST(BitchatPrivateOutbox, AClipToAPeerThatRetriesMediaGoesThroughEachNewLinkUntilAReceipt)
{
    OutboxLab lab;
    lab.bobAnnounces(wendl::BitchatPeerState::announced);
    Link link;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    ASSERT_EQ(outcome(lab.outbox->sendVoice(OutboxLab::clip(), gesture())), "");
    EXPECT_EQ(link.files, 1);
    EXPECT_EQ(lab.voiceRows(), QStringList{QStringLiteral("1|1|1|")});
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_EQ(link.files, 1);

    Link other;
    ASSERT_EQ(outcome(lab.bind(other)), "");
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_EQ(other.files, 1);
    EXPECT_EQ(lab.voiceRows(), QStringList{QStringLiteral("1|2|1|")});
    const QString id = test::scalar(*lab.raw(), QStringLiteral("SELECT message_id FROM bitchat_private_messages"));
    // A read receipt may arrive without a delivered one before it. The row goes straight from 1 to
    // 3 and leaves the queue.
    EXPECT_TRUE(lab.answer(wendl::BitchatReceiptKind::read, id));
    EXPECT_EQ(lab.voiceRows(), QStringList{QStringLiteral("3|2|1|")});
    EXPECT_TRUE(lab.outbox->queuedIds().empty());
}

TEST(BitchatPrivateOutbox, ANewAnnouncementDuringAVoiceAdmissionKeepsTheDraftForItsRetry)
{
    OutboxLab lab;
    lab.bobAnnounces(wendl::BitchatPeerState::privateFiles);
    Link link;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    lab.announceDuringAdmission();
    EXPECT_EQ(outcome(lab.outbox->sendVoice(OutboxLab::clip(), gesture())),
              "StateError: Original private voice admission retired");
    lab.onChange = nullptr;
    ASSERT_TRUE(lab.outbox->voiceDraft());
    EXPECT_EQ(outcome(lab.outbox->sendVoice(OutboxLab::clip(), gesture())),
              "StateError: Resolve the original private draft first");
    // The retry continues from the kept draft, and the single media row at the end shows that the
    // clip was not stored a second time.
    ASSERT_EQ(outcome(lab.outbox->retryVoiceAdmission(gesture())), "");
    EXPECT_FALSE(lab.outbox->voiceDraft());
    EXPECT_EQ(link.files, 1);
    EXPECT_EQ(lab.voiceRows(), QStringList{QStringLiteral("5|1|1|")});
    EXPECT_EQ(lab.mediaCount(), "1");
}

TEST(BitchatPrivateOutbox, AStoredClipThatNoLongerMatchesFailsOnlyItsOwnTurn)
{
    OutboxLab lab;
    lab.bobAnnounces(wendl::BitchatPeerState::announced);
    Link link;
    link.allow = false;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    ASSERT_EQ(outcome(lab.outbox->sendVoice(OutboxLab::clip(), gesture())), "");
    ASSERT_EQ(outcome(lab.send(1)), "");
    // The stored digest no longer belongs to the stored file, so the clip fails its check when its
    // turn comes.
    lab.raw()->execute(QStringLiteral("UPDATE bitchat_media SET digest = '%1'").arg(QString(64, QLatin1Char('0'))));

    Link other;
    ASSERT_EQ(outcome(lab.bind(other)), "");
    // The flush as a whole succeeds. The clip keeps its place with no attempt counted, and the
    // text queued behind it is not held up.
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_EQ(other.files, 0);
    EXPECT_EQ(other.sent.size(), 1u);
    EXPECT_EQ(lab.voiceRows(), QStringList{QStringLiteral("0|0|1|")});
}

TEST(BitchatPrivateOutbox, PhotoAdmissionFromThePhotoPage)
{
    OutboxLab lab;
    Link link;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    EXPECT_FALSE(lab.outbox->captureImagePurpose()());
    lab.bobAnnounces(wendl::BitchatPeerState::privateFiles);
    EXPECT_TRUE(lab.outbox->canUseImages());
    EXPECT_TRUE(lab.outbox->captureImagePurpose()());
    EXPECT_EQ(run(lab.outbox->readImageFrameBytes()), 4096);

    // The first name differs from the accepted form only in its prefix, the second only in its
    // extension. Either is enough for a refusal that leaves no draft behind.
    for (const char *name : {"photo_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.jpg",
                             "img_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome(lab.outbox->admitImage(OutboxLab::photo(QString::fromLatin1(name)), gesture())),
                  "BitchatHistoryConflict: Bitchat history conflict");
        EXPECT_FALSE(lab.outbox->imageDraft());
    }

    // An announcement during the admission fails it and keeps the draft.
    lab.announceDuringAdmission();
    EXPECT_EQ(outcome(lab.outbox->admitImage(OutboxLab::photo(), gesture())),
              "StateError: Original private image admission retired");
    lab.onChange = nullptr;
    ASSERT_TRUE(lab.outbox->imageDraft());
    EXPECT_EQ(outcome(lab.outbox->admitImage(
                  OutboxLab::photo(QStringLiteral("img_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F1.jpg"), qRgb(1, 2, 3)),
                  gesture())),
              "StateError: Resolve original photo draft first");

    // The same photo again admits that draft; one admission at a time.
    const wendl::Future<void> again = lab.outbox->admitImage(OutboxLab::photo(), gesture());
    EXPECT_EQ(outcome(lab.outbox->admitImage(OutboxLab::photo(), gesture())),
              "StateError: Original private image admission still owned");
    ASSERT_EQ(outcome(again), "");
    EXPECT_FALSE(lab.outbox->imageDraft());
    EXPECT_EQ(link.files, 1);
    EXPECT_EQ(lab.fileRows(2), QStringList{QStringLiteral("5|1|2|")});
    const QString id = test::scalar(*lab.raw(), QStringLiteral("SELECT message_id FROM bitchat_private_messages"));
    ASSERT_EQ(outcome(lab.outbox->retryImage(id, gesture())), "");
    // The user's retry goes over the same link. The rule of one dispatch per link holds for
    // automatic sending only.
    EXPECT_EQ(link.files, 2);
}

TEST(BitchatPrivateOutbox, APhotoWaitsWhileThePhotoGuardDoesNotHoldAndTheTextsBehindItGo)
{
    OutboxLab lab;
    lab.bobAnnounces(wendl::BitchatPeerState::announced);
    Link closed;
    closed.allow = false;
    ASSERT_EQ(outcome(lab.bind(closed)), "");
    ASSERT_EQ(outcome(lab.outbox->sendImage(OutboxLab::photo(), gesture())), "");
    ASSERT_EQ(outcome(lab.send(1)), "");

    // The photo is already queued at this point. The guard blocks new photos and holds back the
    // stored one, but neither fails it nor counts an attempt.
    lab.images = false;
    EXPECT_FALSE(lab.outbox->canUseImages());
    EXPECT_FALSE(lab.outbox->captureImagePurpose()());
    EXPECT_EQ(outcome(lab.outbox->sendImage(OutboxLab::photo(), gesture())),
              "StateError: Original accepted private image unavailable");
    Link open;
    ASSERT_EQ(outcome(lab.bind(open)), "");
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_EQ(open.files, 0);
    EXPECT_EQ(open.sent.size(), 1u);
    EXPECT_EQ(lab.fileRows(2), QStringList{QStringLiteral("0|0|2|")});

    lab.images = true;
    // The same link as in the flush before. The photo was passed over then and not marked as
    // dispatched, so no new bind is needed.
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_EQ(open.files, 1);
    EXPECT_EQ(lab.fileRows(2), QStringList{QStringLiteral("1|1|2|")});
}

TEST(BitchatPrivateOutbox, CancellingAPhotoDraftRemovesItsRowAndMedia)
{
    OutboxLab lab;
    lab.bobAnnounces(wendl::BitchatPeerState::privateFiles);
    Link link;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    // The ticket is taken before the admission commits it: stored, then refused.
    lab.onChange = [&] {
        // The same interference as in the text draft test: the ticket is committed from inside the
        // admission, after the photo is stored and before the outbox commits it.
        if (lab.outbox->imageDraft() && !lab.outbox->imageDraft()->ticket.committed) {
            lab.cycle->committedPrivateOutgoing(lab.outbox->imageDraft()->ticket);
        }
    };
    EXPECT_EQ(outcome(lab.outbox->sendImage(OutboxLab::photo(), gesture())),
              "StateError: Original private image retention ticket retired");
    lab.onChange = nullptr;
    ASSERT_TRUE(lab.outbox->imageDraft());
    EXPECT_EQ(lab.fileRows(2), QStringList{QStringLiteral("0|0|2|")});
    EXPECT_EQ(lab.mediaCount(), "1");
    // Cancelling differs by kind: a text draft leaves its rows behind as failed, while a photo
    // draft is deleted together with its media.
    ASSERT_EQ(outcome(lab.outbox->cancelImageDraft(gesture())), "");
    EXPECT_FALSE(lab.outbox->imageDraft());
    EXPECT_TRUE(lab.fileRows(2).isEmpty());
    EXPECT_EQ(lab.mediaCount(), "0");
    EXPECT_EQ(link.files, 0);
    EXPECT_EQ(outcome(lab.outbox->cancelImageDraft(gesture())), "StateError: Original private image draft unavailable");
}

TEST(BitchatPrivateOutbox, RevokingEmptiesTheQueueAndClosingRefusesEverythingAfter)
{
    OutboxLab lab;
    Link link;
    ASSERT_EQ(outcome(lab.bind(link)), "");
    ASSERT_EQ(outcome(lab.send(2)), "");
    const QStringList ids = lab.ids();
    // Only the queue in memory is emptied. The rows keep state 1 with one attempt, as the check
    // after the new link shows.
    lab.outbox->revokeQueued();
    EXPECT_TRUE(lab.outbox->queuedIds().empty());
    // The owners are retired: their receipts change nothing, and a new link sends nothing.
    EXPECT_FALSE(lab.answer(wendl::BitchatReceiptKind::delivered, ids.first()));
    Link other;
    ASSERT_EQ(outcome(lab.bind(other)), "");
    ASSERT_EQ(outcome(lab.outbox->flush()), "");
    EXPECT_TRUE(other.sent.empty());
    EXPECT_EQ(lab.stored(), repeated("1|1", 2));

    const wendl::Future<void> closing = lab.outbox->close();
    EXPECT_EQ(outcome(closing), "");
    EXPECT_TRUE(lab.outbox->closed());
    EXPECT_EQ(outcome(lab.send(1)), "StateError: Original private outbox retired");
    // A closed outbox refuses a bind in other words than a send, and answers a receipt with false
    // instead of an error.
    EXPECT_EQ(outcome(lab.bind(other)), "StateError: Original outbox binding still owned");
    EXPECT_FALSE(run(lab.outbox->receiveReceipt(run(lab.receipt(wendl::BitchatReceiptKind::read, ids.first())),
                                                [] { return true; })));
    // The same close every time.
    EXPECT_EQ(outcome(lab.outbox->close()), "");
}

TEST(BitchatPrivateOutbox, TextIdsAreDistinctBase64Url)
{
    // 24 characters of 6 bits each are 144 bits, or 18 bytes, which base64url writes without
    // padding. The pattern therefore allows no "=" at the end.
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9_-]{24}$"));
    std::set<QString> seen;
    for (int i = 0; i < 1000; ++i) {
        const QString id = BitchatPrivateOutbox::newMessageId();
        EXPECT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    // The set drops duplicates, so a single repeated id among the thousand would leave it smaller
    // than 1000.
    EXPECT_EQ(seen.size(), 1000u);
}

} // namespace
} // namespace wendloper
