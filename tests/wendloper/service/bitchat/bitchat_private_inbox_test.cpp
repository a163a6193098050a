// The private inbox over a real database file, a real persona and consent record, and Bob's real
// Noise channel: what a peer may store under each consent state, and what stays stored.
#include "service/bitchat/bitchat_history_errors.h"
#include "service/bitchat/bitchat_private_inbox.h"

#include "wendloper/service/storage/database_test_support.h"
#include "bitchat/bitchat_noise_session.h"
#include "crypto/crypto.h"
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

// Serves as both account values given to the inbox and as the account of the history store and the
// consent record, so all three refer to the same account.
const QString kAccount = QString(64, QLatin1Char('a'));

// Runs the future to its end and reduces the result to a string: empty when it finished, the error
// text when it threw. The value itself is dropped, so a refusal that returns null also reads as
// "".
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

// Lets an exception escape and fail the test, so a null result means the inbox turned the item
// down and did not throw.
template<typename T>
T value(const wendl::Future<T> &future)
{
    return run(toTask(future));
}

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

// Alice's inbox for Bob, with the consent record, the history store and Bob's side of the link.
struct InboxLab : test::DatabaseFixture {
    // The key pairs come before the members below because those initialisers hash the public keys,
    // and members are initialised in declaration order.
    std::shared_ptr<const wendl::crypto::X25519KeyPair> aliceStatic =
        std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate());
    std::shared_ptr<const wendl::crypto::X25519KeyPair> bobStatic =
        std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate());
    QString bobNoise = QString::fromLatin1(wendl::crypto::sha256(bobStatic->publicKey()).toHex());
    // The first 8 bytes of the hash of Alice's public key, as 16 hex digits. The history store is
    // opened under this value, and connect() derives the id that Bob's channel is bound to from
    // the same 8 bytes.
    QString persona = QString::fromLatin1(wendl::crypto::sha256(aliceStatic->publicKey()).left(8).toHex());
    std::shared_ptr<wendl::BitchatPersonaCycle> cycle;
    std::shared_ptr<wendl::BitchatPeerChannel> a;
    std::shared_ptr<wendl::BitchatPeerChannel> b;
    std::shared_ptr<wendl::BitchatPrivateConsent> consent;
    std::map<QString, QString> consentRows;
    // Declared before the inbox, which is built from *history, so reverse destruction order takes
    // the inbox down first.
    std::unique_ptr<BitchatHistoryStore> history;
    std::shared_ptr<BitchatPrivateInbox> inbox;
    // Read through a callback at the time of each check, so a test can change it after the inbox
    // exists.
    bool images = true;
    bool channelOpen = true;
    // Keeps file() from sending Alice's state more than once per lab.
    bool aliceAnnounced = false;
    // The link closes once a row of this id is committed.
    QString closeOnceStored;
    // Admissions wait on this while set.
    std::optional<wendl::Completer<std::optional<BitchatGuard>>> heldAdmission;

    // The order matters: maintain() has to produce the active generation that connect()
    // dereferences, and make() needs both the consent record and the history store.
    InboxLab()
    {
        run(service->database());
        cycle = wendl::BitchatPersonaCycle::withFactory(
            [] { return wendl::Timestamp::fromMicros(1'700'000'000'000'000); },
            [this](BitchatGuard live) {
                // The key factory captures this copy of the pointer rather than the lab. It hands
                // out Alice's existing pair instead of a new one, so the persona has the same
                // static key as her Noise session.
                auto keys = aliceStatic;
                return wendl::BitchatPersona::withKeyFactories(
                    std::move(live),
                    [keys]() -> QCoro::Task<wendl::BitchatNoiseKeyPair> {
                        wendl::BitchatNoiseKeyPair pair = std::const_pointer_cast<wendl::crypto::X25519KeyPair>(keys);
                        co_return pair;
                    },
                    []() -> QCoro::Task<wendl::BitchatEd25519KeyPair> {
                        co_return std::make_shared<wendl::crypto::Ed25519KeyPair>(
                            wendl::crypto::Ed25519KeyPair::generate());
                    });
            },
            [] { return true; }, [] { return std::int64_t(1); },
            [](wendl::BitchatGenerationPtr) -> QCoro::Task<> { co_return; });
        EXPECT_TRUE(run(toTask(cycle->maintain())));
        connect();
        history = std::make_unique<BitchatHistoryStore>(kAccount, [] { return true; }, *service, persona);
        inbox = make();
    }
    // Closes the inbox in the destructor body, while every member its callbacks read is still
    // alive; several of them are declared after the inbox and would be destroyed before it.
    // outcome() swallows an exception from close(), which would otherwise end the process if it
    // left a destructor.
    ~InboxLab()
    {
        if (inbox) {
            outcome(inbox->close());
        }
    }

    bool committed(const QString &id)
    {
        return test::scalar(*raw(), QStringLiteral("SELECT COUNT(*) FROM bitchat_private_messages WHERE "
                                                   "message_id = '%1'").arg(id)) != "0";
    }

    // Alice opens the handshake and Bob answers. The three messages must alternate in this order,
    // each one read by the other side before the next is written, and the channels are bound only
    // after the last.
    void connect()
    {
        const auto yes = [] { return true; };
        auto generation = cycle->active();
        auto alice = std::make_shared<wendl::BitchatNoiseSession>(
            true, std::const_pointer_cast<wendl::crypto::X25519KeyPair>(aliceStatic),
            std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate()), yes);
        auto bob = std::make_shared<wendl::BitchatNoiseSession>(
            false, bobStatic,
            std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate()), yes);
        run(bob->readMessage(run(alice->writeMessage())));
        run(alice->readMessage(run(bob->writeMessage())));
        run(bob->readMessage(run(alice->writeMessage())));
        // Alice's channel asks this on each liveness check. With closeOnceStored set to "m3" it
        // stays open until a row with that id can be read from the database, then reports closed,
        // which places the failure just after the commit. Bob's side stays open throughout.
        a = wendl::BitchatPeerChannel::bind(
            [this] { return channelOpen && (closeOnceStored.isEmpty() || !committed(closeOnceStored)); },
            wendl::crypto::sha256(bobStatic->publicKey()).left(8), alice);
        b = wendl::BitchatPeerChannel::bind(yes, wendl::crypto::sha256(aliceStatic->publicKey()).left(8), bob);
        // The consent record is kept in the consentRows map rather than in the database. Writing
        // and reading both use space + id as the key, so the two callbacks must build it the same
        // way.
        consent = wendl::BitchatPrivateConsent::create(
            kAccount, a,
            [this](QString space, wendl::BitchatPrivateConsent::Writes writes, QStringList,
                   BitchatGuard canCommit) -> QCoro::Task<> {
                // Checked before the first row is changed, so a cancelled write leaves the map as
                // it was.
                if (!canCommit()) {
                    throw wendl::StateError(QStringLiteral("cancelled"));
                }
                for (auto &[id, data] : writes) {
                    consentRows[space + id] = data;
                }
                co_return;
            },
            yes, generation->persona(),
            [this](QString space, QString id) -> QCoro::Task<std::optional<QString>> {
                const auto found = consentRows.find(space + id);
                // No record is reported as an empty optional, which stays distinct from a record
                // whose text is empty.
                co_return found == consentRows.end() ? std::nullopt : std::optional<QString>(found->second);
            },
            std::nullopt, generation->snapshot());
        EXPECT_EQ(outcome(consent->ready()), "");
    }

    // Ignores the event and admits everything, at once or when the held completer is completed. A
    // refusal seen in these tests therefore comes from the consent, capability, image or storage
    // rules and not from admission.
    BitchatAdmission admission()
    {
        return [this](std::shared_ptr<const wendl::BitchatChannelEvent>, bool) {
            if (heldAdmission) {
                return heldAdmission->future();
            }
            return wendl::Future<std::optional<BitchatGuard>>::ready(BitchatGuard([] { return true; }));
        };
    }
    std::shared_ptr<BitchatPrivateInbox> make()
    {
        // Hands the attachment back unchanged, so voice and image files are stored without any
        // conversion.
        const BitchatAttachmentPreparer same = [](AttachmentFilePtr source) -> QCoro::Task<AttachmentFilePtr> {
            co_return source;
        };
        BitchatInboxAccount account{kAccount, kAccount, service.get(), [] { return true; },
                                    [this] { return images; }, same, same};
        return BitchatPrivateInbox::create(account, admission(), admission(), admission(), consent,
                                           [] { return true; }, *history);
    }

    // ASSERT_EQ returns only from this helper, so the calling test goes on after a failure here.
    void decide(bool accept)
    {
        ASSERT_EQ(outcome(consent->decide(accept, std::make_shared<wendl::BitchatConsentAction>([] { return true; }))),
                  "");
    }
    // Carries Bob's capabilities over the real channel. The channel takes the state in itself and
    // yields no event, hence the expected null; afterwards a->peerState() reflects it.
    void bobAnnounces(std::uint64_t capabilities)
    {
        const QByteArray state = run(b->sendPeerState(capabilities, QByteArray(32, 'k')));
        EXPECT_EQ(run(a->receive(state, [] { return true; })), nullptr);
    }

    // Each call seals a new packet on Bob's side and opens it on Alice's, so calling it twice with
    // one id imitates a repeated delivery.
    std::shared_ptr<const wendl::BitchatChannelMessage> text(const QString &id, const QString &body)
    {
        return std::dynamic_pointer_cast<const wendl::BitchatChannelMessage>(
            run(a->receive(run(b->sendMessage(body, id)), [] { return true; })));
    }
    // Takes one of two routes. If Alice knows that Bob announced privateFiles, the file travels
    // through the channel; otherwise the event is built by hand, so that the inbox's own check is
    // what gets tested.
    std::shared_ptr<const wendl::BitchatChannelFile> file(const QByteArray &content, std::optional<QString> name,
                                                         const QString &mime)
    {
        if (!aliceAnnounced) {
            // So that Bob sends files at all.
            aliceAnnounced = true;
            const QByteArray ours = run(a->sendPeerState(wendl::BitchatPeerState::announced, QByteArray(32, 'j')));
            EXPECT_EQ(run(b->receive(ours, [] { return true; })), nullptr);
        }
        const auto packet = wendl::BitchatFilePacket::local(content, name, mime);
        const auto state = a->peerState();
        if (!state || (state->capabilities() & wendl::BitchatPeerState::privateFiles) == 0) {
            // The channel itself drops such a file; the inbox must refuse it too.
            const QByteArray encoded = packet.encode();
            // The hand-made local id hashes the whole encoded packet, so the name and type count
            // towards it as well as the content.
            return std::make_shared<const wendl::BitchatChannelFile>(
                a, *wendl::BitchatFilePacket::tryDecode(encoded),
                QStringLiteral("local-") + QString::fromLatin1(wendl::crypto::sha256(encoded).toHex()));
        }
        const QByteArray bytes = run(b->sendFile(packet, [] { return true; }));
        return std::dynamic_pointer_cast<const wendl::BitchatChannelFile>(
            run(a->receive(bytes, [] { return true; }, [] { return true; })));
    }
    std::shared_ptr<const wendl::BitchatChannelFile> voice(std::optional<QString> name = std::nullopt)
    {
        return file(wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a")), name, QStringLiteral("audio/mp4"));
    }
    std::shared_ptr<const wendl::BitchatChannelFile> photo(std::optional<QString> name = std::nullopt)
    {
        return file(jpeg(), name, QStringLiteral("image/jpeg"));
    }

    // message_type|body of every incoming row, oldest first.
    QStringList stored()
    {
        return rows(*raw(), QStringLiteral("SELECT message_type, body FROM bitchat_private_messages WHERE outgoing = 0 "
                                           "ORDER BY sequence"));
    }
    // File names in order of insertion, joined by commas; an empty string when no media is stored.
    QString mediaNames()
    {
        return rows(*raw(), QStringLiteral("SELECT file_name FROM bitchat_media ORDER BY rowid")).join(',');
    }
};

// The body holds markup and U+202E, the right-to-left override, so escaping or stripping anywhere
// on the way would show up in the comparison.
TEST(BitchatPrivateInbox, AnUndecidedPeersTextIsStoredOnceAndMarksTheRecordRequested)
{
    InboxLab lab;
    // Peer text stays text, byte for byte.
    const QString body = QStringLiteral("<a href=x>y</a>\u202E");
    const auto first = value(lab.inbox->receive(lab.text(QStringLiteral("m1"), body)));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->fresh());
    EXPECT_EQ(first->body(), body);
    EXPECT_TRUE(first->current());
    EXPECT_TRUE(lab.consent->requested());

    const auto again = value(lab.inbox->receive(lab.text(QStringLiteral("m1"), body)));
    ASSERT_TRUE(again);
    // A repeat with the same id and body returns the row already stored, with its sequence and
    // fresh() false, instead of null.
    EXPECT_FALSE(again->fresh());
    EXPECT_EQ(again->sequence(), first->sequence());

    // The same id with another body is not stored again.
    EXPECT_EQ(value(lab.inbox->receive(lab.text(QStringLiteral("m1"), QStringLiteral("other")))), nullptr);
    // Three deliveries under "m1" leave a single row, and the first body wins.
    EXPECT_EQ(lab.stored(), QStringList{"0|" + body});

    // The record fails once its channel goes.
    lab.channelOpen = false;
    // current() follows the live channel, so a record handed out earlier goes stale without any
    // change to its row.
    EXPECT_FALSE(first->current());
}

TEST(BitchatPrivateInbox, FilesAreStoredOnlyForAnAcceptedPeerThatTakesThem)
{
    struct Case {
        const char *name;
        std::optional<bool> accept;
        std::uint64_t capabilities;
        bool images;
        bool photo;
    };
    // Each row breaks a single condition and meets the others, so a null result can be traced to
    // that condition. The photo row, for instance, is accepted and announces privateFiles, and
    // only the image permission is off.
    const Case cases[] = {
        {"undecided", std::nullopt, wendl::BitchatPeerState::privateFiles, true, false},
        {"refused", false, wendl::BitchatPeerState::privateFiles, true, false},
        {"no state", true, 0, true, false},
        {"without 0x100", true, wendl::BitchatPeerState::automaticRetry, true, false},
        {"photo without permission", true, wendl::BitchatPeerState::privateFiles, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new lab per case, so no consent, peer state or stored row carries over.
        InboxLab lab;
        if (c.accept) {
            lab.decide(*c.accept);
        }
        // Zero means Bob sends no state at all, which differs from a state that lacks the
        // privateFiles bit.
        if (c.capabilities) {
            lab.bobAnnounces(c.capabilities);
        }
        lab.images = c.images;
        const auto item = c.photo ? lab.file(jpeg(), std::nullopt, QStringLiteral("image/jpeg")) : lab.voice();
        if (c.photo) {
            EXPECT_EQ(value(lab.inbox->receiveImage(item, [] { return true; })), nullptr);
        } else {
            EXPECT_EQ(value(lab.inbox->receiveVoice(item, [] { return true; })), nullptr);
        }
        // A refusal must leave neither a message row nor a media row behind.
        EXPECT_TRUE(lab.stored().isEmpty());
        EXPECT_EQ(lab.mediaNames(), "");
    }
}

TEST(BitchatPrivateInbox, UnnamedFilesTakeTheDefaultNamesAndTheirLocalIdWithoutAReceiptId)
{
    InboxLab lab;
    // Both steps are needed before any file is taken: the peer must be accepted and must have
    // announced privateFiles.
    lab.decide(true);
    lab.bobAnnounces(wendl::BitchatPeerState::privateFiles);

    const auto clipFile = lab.voice();
    const auto clip = value(lab.inbox->receiveVoice(clipFile, [] { return true; }));
    ASSERT_TRUE(clip);
    EXPECT_TRUE(clip->fresh());
    EXPECT_EQ(clip->receiptId(), "");
    // With no name to draw a stable id from, the receipt id is empty and the record falls back to
    // the local id of the file.
    EXPECT_EQ(clip->id(), clipFile->localId());
    EXPECT_TRUE(clip->id().startsWith("local-"));

    const auto picture = value(lab.inbox->receiveImage(lab.photo(), [] { return true; }));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->receiptId(), "");
    EXPECT_EQ(lab.mediaNames(), "voice.m4a,image.jpg");

    // A name with a stable id gives the receipt id; a path-like one stays text in file_name.
    const auto named = value(lab.inbox->receiveImage(
        lab.photo(QStringLiteral("img_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.jpg")), [] { return true; }));
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->receiptId().startsWith("media-"));
    EXPECT_EQ(named->id(), named->receiptId());
    ASSERT_TRUE(value(lab.inbox->receiveImage(lab.photo(QStringLiteral("../../x.jpg")), [] { return true; })));
    EXPECT_TRUE(lab.mediaNames().endsWith(",../../x.jpg"));

    // A clip under an id stored as text, or the same file as another kind: nothing.
    ASSERT_TRUE(value(lab.inbox->receive(lab.text(clipFile->localId(), QStringLiteral("hi")))) == nullptr);
    // Same clip content as before, but with a local id of its own: the text under the first clip's
    // id was just turned down, while the one under this id is stored. The clip itself then finds
    // its id taken by a text and is refused.
    const auto other = lab.voice();
    ASSERT_TRUE(value(lab.inbox->receive(lab.text(other->localId(), QStringLiteral("hi")))));
    EXPECT_EQ(value(lab.inbox->receiveVoice(other, [] { return true; })), nullptr);
}

TEST(BitchatPrivateInbox, OneItemAtATimeAndAFailingGuardAfterTheWriteKeepsTheRow)
{
    InboxLab lab;
    lab.heldAdmission.emplace();
    auto first = lab.inbox->receive(lab.text(QStringLiteral("m1"), QStringLiteral("one")));
    // Lets the first receive run until it waits on the held admission, so that it owns the inbox
    // when the second one arrives.
    wendl::test::settle();
    // A second item is rejected with an error rather than queued, and "m2" never appears among the
    // stored rows below.
    EXPECT_EQ(outcome(lab.inbox->receive(lab.text(QStringLiteral("m2"), QStringLiteral("two")))),
              "StateError: Original Bitchat inbox still owned");
    // The completer is copied out and the member cleared before completion, so the waiting item
    // can finish and later admissions resolve at once.
    auto held = *lab.heldAdmission;
    lab.heldAdmission.reset();
    held.complete(BitchatGuard([] { return true; }));
    EXPECT_EQ(outcome(first), "");

    lab.closeOnceStored = QStringLiteral("m3");
    // The caller gets an error because the channel closed after the commit, yet the row is not
    // rolled back: "three" is still in the list below.
    EXPECT_EQ(outcome(lab.inbox->receive(lab.text(QStringLiteral("m3"), QStringLiteral("three")))),
              "StateError: Original Bitchat incoming part retired");
    EXPECT_EQ(lab.stored(), (QStringList{"0|one", "0|three"}));
}

TEST(BitchatPrivateInbox, APeerNeverAcceptedKeepsAtMostAHundredRows)
{
    InboxLab lab;
    // Fills the allowance exactly, with ids counting up from "0". Every one of these must be
    // stored, so the limit itself is still allowed and only the next new row is refused.
    for (int i = 0; i < BitchatPrivateInbox::kMaxUndecidedRows; ++i) {
        ASSERT_TRUE(value(lab.inbox->receive(lab.text(QString::number(i), QStringLiteral("x")))));
    }
    EXPECT_EQ(value(lab.inbox->receive(lab.text(QStringLiteral("over"), QStringLiteral("x")))), nullptr);
    // A text stored before still answers.
    EXPECT_TRUE(value(lab.inbox->receive(lab.text(QStringLiteral("0"), QStringLiteral("x")))));
    // Accepting lifts the limit for the rows already there. The refused "over" left nothing
    // behind, so the same id can now be stored.
    lab.decide(true);
    EXPECT_TRUE(value(lab.inbox->receive(lab.text(QStringLiteral("over"), QStringLiteral("x")))));
}

} // namespace
} // namespace wendloper
