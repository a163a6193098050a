/*
 * Exercises outgoing message, photo and voice parts: when they may be sent, which receipts they
 * accept and what retires them. A lab object completes a real Noise handshake between two peers,
 * binds a channel to each side and accepts a consent, and parts are then created over that
 * consent. A part sends through a writer that must ask a gate before dispatch, and it stores
 * acknowledgements through a second callback with a guard of its own. The lab's writer and receipt
 * store record what got through, so tests compare those records as well as the error texts.
 */
#include "bitchat/bitchat_outgoing_parts.h"

#include "crypto/crypto.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/printers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace wendl {
namespace {

using test::errorText;
using test::run;
using test::settle;

using KeyPair = std::shared_ptr<const crypto::X25519KeyPair>;

KeyPair keyPair()
{
    return std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::generate());
}

// Lets queued work run and then reports without waiting: "(pending)" if unfinished, the error text
// if failed, an empty string on success. A stuck future thus fails a comparison instead of hanging
// the test.
template<typename T>
QString outcome(const Future<T> &future)
{
    settle();
    if (!future.isReady()) {
        return QStringLiteral("(pending)");
    }
    return future.hasError() ? errorText(future.error()) : QString();
}

// How a writer behaves: it passes the gate `gates` times (0: never) and keeps each answer.
struct Link {
    // The answers are kept for each pass through the gate, but sent grows only when the gate and
    // the original guard both agree. With two passes, the expected record is true, false and a
    // single ciphertext.
    int gates = 1;
    std::vector<bool> answers;
    std::vector<QByteArray> sent;
};

// The guards and bytes are taken by value so that the coroutine frame owns them. Link is a plain
// pointer and must outlive the write.
QCoro::Task<> write(Link *link, QByteArray ciphertext, BitchatGuard original, BitchatGuard beforeDispatch)
{
    for (int i = 0; i < link->gates; ++i) {
        link->answers.push_back(beforeDispatch());
        if (link->answers.back() && original()) {
            link->sent.push_back(ciphertext);
        }
    }
    co_return;
}

// Records the receipt only if the guard still allows it, and returns that same answer, so the part
// learns whether anything was stored.
QCoro::Task<bool> store(std::vector<bool> *stored, bool read, BitchatGuard canCommit)
{
    const bool commits = canCommit();
    if (commits) {
        stored->push_back(read);
    }
    co_return commits;
}

// JPEG bytes with one baseline frame header of the given size, padded to `total` bytes.
QByteArray jpeg(int width, int height, qsizetype total = 64)
{
    QByteArray out = QByteArray::fromHex("FFD8FFC0001108");
    // A JPEG frame header holds height before width, each with the high byte first: 448 becomes 01
    // C0.
    for (int value : {height, width}) {
        out.append(char(value >> 8));
        out.append(char(value & 0xff));
    }
    out += QByteArray::fromHex("03012200021101031101FFD9");
    // The header and trailer take 23 bytes, so the default total adds 41 zero bytes. A total below
    // 23 adds none and the result is then longer than asked.
    return out + QByteArray(std::max<qsizetype>(0, total - out.size()), '\0');
}

const QString uuid = QStringLiteral("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

// Alice (persona and accepted consent) and Bob over one completed Noise session.
struct PartsLab {
    // The persona's key factory and Alice's session share this pair, so the consent sees one
    // identity in both. It is declared before the persona, whose factory reads it through this.
    BitchatNoiseKeyPair noise = std::make_shared<crypto::X25519KeyPair>(crypto::X25519KeyPair::generate());
    std::shared_ptr<BitchatPersona> persona = BitchatPersona::withKeyFactories(
        [] { return true; },
        [this]() -> QCoro::Task<BitchatNoiseKeyPair> {
            BitchatNoiseKeyPair pair = noise;
            co_return pair;
        },
        []() -> QCoro::Task<BitchatEd25519KeyPair> {
            co_return std::make_shared<crypto::Ed25519KeyPair>(crypto::Ed25519KeyPair::generate());
        });
    KeyPair bobStatic = keyPair();
    std::shared_ptr<BitchatNoiseSession> alice;
    std::shared_ptr<BitchatNoiseSession> bob;
    std::shared_ptr<BitchatPeerChannel> a;
    std::shared_ptr<BitchatPeerChannel> b;
    std::map<QString, QString> rows;
    std::shared_ptr<BitchatPrivateConsent> consent;
    // Parts made by text() read this flag through their owner guard each time, so a test can
    // withdraw ownership from a part that already exists.
    bool owned = true;
    Link link;
    std::vector<bool> stored;

    // The order matters: the persona is prepared before its snapshot is taken, the handshake is
    // finished before the channels are bound, and the consent is ready before it is accepted.
    PartsLab()
    {
        run(toTask(persona->prepare()));
        const auto yes = [] { return true; };
        alice = std::make_shared<BitchatNoiseSession>(true, noise, keyPair(), yes);
        bob = std::make_shared<BitchatNoiseSession>(false, bobStatic, keyPair(), yes);
        run(bob->readMessage(run(alice->writeMessage())));
        run(alice->readMessage(run(bob->writeMessage())));
        run(bob->readMessage(run(alice->writeMessage())));
        // Each channel is bound with the first 8 bytes of the SHA-256 of the other side's static
        // key, so a names Bob and b names Alice.
        a = BitchatPeerChannel::bind(yes, crypto::sha256(bobStatic->publicKey()).left(8), alice);
        b = BitchatPeerChannel::bind(yes, crypto::sha256(noise->publicKey()).left(8), bob);
        consent = BitchatPrivateConsent::create(
            QString(64, 'a'), a,
            [this](QString, BitchatPrivateConsent::Writes writes, QStringList, BitchatGuard canCommit) {
                // The work goes to a static coroutine that takes its arguments by value. A
                // coroutine lambda would keep reading its captures from the closure object, which
                // may be gone by the time it resumes.
                return commit(this, std::move(writes), std::move(canCommit));
            },
            yes, persona,
            [this](QString, QString id) -> QCoro::Task<std::optional<QString>> {
                return lookup(this, std::move(id));
            },
            std::nullopt, persona->snapshot());
        EXPECT_EQ(outcome(consent->ready()), "");
        EXPECT_EQ(outcome(consent->decide(true, std::make_shared<BitchatConsentAction>(yes))), "");
    }

    // The guard is asked before any row changes, so a cancelled commit leaves the rows as they
    // were. An existing id is overwritten.
    static QCoro::Task<> commit(PartsLab *lab, BitchatPrivateConsent::Writes writes, BitchatGuard canCommit)
    {
        if (!canCommit()) {
            throw StateError(QStringLiteral("cancelled"));
        }
        for (auto &[id, data] : writes) {
            lab->rows[id] = data;
        }
        co_return;
    }
    static QCoro::Task<std::optional<QString>> lookup(PartsLab *lab, QString id)
    {
        const auto found = lab->rows.find(id);
        co_return found == lab->rows.end() ? std::nullopt : std::optional<QString>(found->second);
    }

    BitchatOutgoingPart::Writer writer()
    {
        // The closure points at the lab's link, so changing gates between two dispatches changes
        // how the next one behaves.
        return [this](QByteArray ciphertext, BitchatGuard original, BitchatGuard beforeDispatch) {
            return write(&link, std::move(ciphertext), std::move(original), std::move(beforeDispatch));
        };
    }
    BitchatOutgoingPart::ReceiptWriter receipts()
    {
        return [this](bool read, BitchatGuard canCommit) { return store(&stored, read, std::move(canCommit)); };
    }
    std::shared_ptr<BitchatOutgoingReceipt> text(const QString &id = QStringLiteral("m-1"))
    {
        return BitchatOutgoingReceipt::create(receipts(), consent, [this] { return owned; }, QStringLiteral("hello"),
                                              id);
    }
    // Bob's receipt as Alice's channel yields it.
    std::shared_ptr<const BitchatChannelReceipt> receipt(BitchatReceiptKind kind, const QString &id)
    {
        // Each call seals a new message on Bob's channel. A repeated receipt is thus a genuine new
        // ciphertext and not a replay, and turning it down is left to the part.
        const QByteArray ciphertext = run(b->sendReceipt(kind, id));
        return std::dynamic_pointer_cast<const BitchatChannelReceipt>(run(a->receive(ciphertext, [] { return true; })));
    }
    void bobAnnounces(std::uint64_t capabilities)
    {
        // A peer state updates the receiving channel and yields no event, hence the null result.
        const QByteArray state = run(b->sendPeerState(capabilities, QByteArray(32, 'k')));
        EXPECT_EQ(run(a->receive(state, [] { return true; })), nullptr);
    }
    BitchatFilePacket photo(const QString &name, QByteArray bytes = jpeg(448, 448))
    {
        return BitchatFilePacket::local(bytes, name, QStringLiteral("image/jpeg"));
    }
};

TEST(BitchatOutgoingParts, StoresEachAcknowledgementOnceWithReadSupersedingDelivered)
{
    PartsLab lab;
    auto part = lab.text();
    // The id is right, but nothing has been dispatched yet, so the receipt is not accepted and
    // nothing is stored.
    EXPECT_FALSE(run(toTask(part->receive(*lab.receipt(BitchatReceiptKind::delivered, "m-1")))));

    EXPECT_EQ(outcome(part->dispatch(lab.writer())), "");
    ASSERT_EQ(lab.link.sent.size(), 1u);
    const auto text = std::dynamic_pointer_cast<const BitchatChannelMessage>(
        run(lab.b->receive(lab.link.sent[0], [] { return true; })));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->message().messageId(), "m-1");
    EXPECT_EQ(text->message().content(), "hello");

    EXPECT_FALSE(run(toTask(part->receive(*lab.receipt(BitchatReceiptKind::delivered, "m-2")))));
    EXPECT_TRUE(run(toTask(part->receive(*lab.receipt(BitchatReceiptKind::delivered, "m-1")))));
    EXPECT_EQ(part->acknowledged(), BitchatAcknowledged::delivered);
    EXPECT_FALSE(run(toTask(part->receive(*lab.receipt(BitchatReceiptKind::delivered, "m-1")))));
    EXPECT_TRUE(run(toTask(part->receive(*lab.receipt(BitchatReceiptKind::read, "m-1")))));
    EXPECT_EQ(part->acknowledged(), BitchatAcknowledged::read);
    EXPECT_FALSE(run(toTask(part->receive(*lab.receipt(BitchatReceiptKind::delivered, "m-1")))));
    EXPECT_FALSE(run(toTask(part->receive(*lab.receipt(BitchatReceiptKind::read, "m-1")))));
    // Of the receipts offered, only the first delivered and the first read were stored, in that
    // order. False stands for delivered and true for read.
    EXPECT_EQ(lab.stored, (std::vector<bool>{false, true}));
    EXPECT_EQ(outcome(part->dispatch(lab.writer())), "StateError: Bitchat part already acknowledged");

    // Read first, then nothing goes back.
    auto second = lab.text("m-2");
    EXPECT_EQ(outcome(second->dispatch(lab.writer())), "");
    EXPECT_TRUE(run(toTask(second->receive(*lab.receipt(BitchatReceiptKind::read, "m-2")))));
    EXPECT_FALSE(run(toTask(second->receive(*lab.receipt(BitchatReceiptKind::delivered, "m-2")))));

    // A receipt of another channel with the same id is not this part's.
    const auto otherChannel = std::make_shared<BitchatChannelReceipt>(
        lab.b, *BitchatReceipt::tryDecode(BitchatReceiptKind::read, "m-3"));
    auto third = lab.text("m-3");
    EXPECT_EQ(outcome(third->dispatch(lab.writer())), "");
    // The part belongs to a consent over Alice's channel while this receipt names Bob's, so the
    // matching id is not enough.
    EXPECT_FALSE(run(toTask(third->receive(*otherChannel))));
}

TEST(BitchatOutgoingParts, AcceptsOnlyAWriterThatPassesTheGateOnce)
{
    PartsLab lab;
    auto part = lab.text();
    lab.link.gates = 0;
    // A writer that returns without asking the gate counts as not having sent. The part stays
    // undispatched, which is why the next attempt on it can succeed.
    EXPECT_EQ(outcome(part->dispatch(lab.writer())), "StateError: Original Bitchat writer did not dispatch");
    EXPECT_FALSE(part->dispatched());
    lab.link.gates = 2;
    EXPECT_EQ(outcome(part->dispatch(lab.writer())), "");
    EXPECT_EQ(lab.link.answers, (std::vector<bool>{true, false}));
    EXPECT_EQ(lab.link.sent.size(), 1u);
    EXPECT_TRUE(part->dispatched());

    // The owner's guard retires the part for good.
    lab.owned = false;
    // Once the guard has been found false the part stays retired: turning the flag back on does
    // not make it current again.
    EXPECT_FALSE(part->current());
    lab.owned = true;
    EXPECT_FALSE(part->current());
    EXPECT_EQ(outcome(part->dispatch(lab.writer())), "StateError: Original Bitchat part still owned");

    test::expectError<FormatError>([&] { lab.text(QString()); }, "An outgoing Bitchat UID must not be empty");
    test::expectError<FormatError>(
        [&] { BitchatOutgoingReceipt::create(lab.receipts(), lab.consent, [] { return true; }, QString(256, 'x'), "x"); },
        "Invalid local Bitchat private field");
}

TEST(BitchatOutgoingParts, PhotosMustBePreparedBoundedJpegs)
{
    PartsLab lab;
    lab.bobAnnounces(BitchatPeerState::announced);
    // The rows sit on both sides of each limit: 524,289 bytes is refused and 524,288 accepted, 449
    // pixels is refused in either direction and 448 accepted. The prefix must be lower case, while
    // the extension may be upper case or spelled jpeg.
    struct Case {
        QString name;
        QByteArray bytes;
        const char *error;
    } cases[] = {
        {"IMG_" + uuid + ".jpg", jpeg(16, 16), "FormatError: A local prepared Bitchat image is required"},
        {"img_" + uuid + ".png", jpeg(16, 16), "FormatError: A local prepared Bitchat image is required"},
        {"img_" + uuid + ".jpg", jpeg(16, 16, 524'289), "FormatError: A local prepared Bitchat image is required"},
        {"img_" + uuid + ".jpg", jpeg(449, 16), "FormatError: A prepared bounded JPEG is required"},
        {"img_" + uuid + ".jpg", jpeg(16, 449), "FormatError: A prepared bounded JPEG is required"},
        {"img_not-a-uuid.jpg", jpeg(16, 16), "FormatError: A stable original image identity is required"},
        {"img_" + uuid + ".JPG", jpeg(448, 448, 524'288), ""},
        {"img_" + uuid + ".jpeg", jpeg(16, 16), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // This stays empty when creation succeeds, which is what the last two rows expect.
        QString error;
        try {
            BitchatOutgoingImageReceipt::create(lab.receipts(), lab.consent, [] { return true; },
                                                lab.photo(c.name, c.bytes));
        } catch (...) {
            error = errorText(std::current_exception());
        }
        EXPECT_EQ(error, c.error);
    }
    test::expectError<FormatError>(
        [&] {
            BitchatOutgoingVoiceReceipt::create(
                lab.receipts(), lab.consent, [] { return true; },
                BitchatFilePacket::local(QByteArray(524'289, 'v'), "voice_" + uuid + ".m4a", "audio/mp4"));
        },
        "A local prepared Bitchat voice is required");
}

TEST(BitchatOutgoingParts, APhotoSendsOnlyItsRecordedBytesWhileThePeerStateHolds)
{
    PartsLab lab;
    lab.bobAnnounces(BitchatPeerState::announced);
    const QString name = "img_" + uuid + ".jpg";
    auto part = BitchatOutgoingImageReceipt::create(lab.receipts(), lab.consent, [] { return true; }, lab.photo(name));
    // Both sides name the photo alike: Bob is the recipient, Alice the sender.
    EXPECT_EQ(part->messageId(), BitchatPrivateMediaIdentity::stableId(name, *lab.b->localStatic(), *lab.b->remoteStatic()));
    EXPECT_TRUE(part->supportsAutomaticRetry());

    // A photo part carries no bytes into dispatch(), so it has to be sent with dispatchFile(),
    // which is given the file again and compares it with what was recorded. Photos share the voice
    // wording in these errors.
    EXPECT_EQ(outcome(part->dispatch(lab.writer())), "StateError: Original voice payload unavailable");
    // Name and bytes are unchanged here, so a different media type alone is enough for a refusal.
    EXPECT_EQ(outcome(part->dispatchFile(
                  BitchatFilePacket::local(jpeg(448, 448), name, QStringLiteral("image/png")), lab.writer())),
              "FormatError: Original voice bytes changed");
    EXPECT_EQ(outcome(part->dispatchFile(lab.photo(name, jpeg(448, 447)), lab.writer())),
              "FormatError: Original voice bytes changed");
    // The refused attempts left the part usable, and with the recorded packet it goes out once.
    EXPECT_EQ(outcome(part->dispatchFile(lab.photo(name), lab.writer())), "");
    ASSERT_EQ(lab.link.sent.size(), 1u);
    const QByteArray aliceState = run(lab.a->sendPeerState(BitchatPeerState::announced, QByteArray(32, 'a')));
    EXPECT_EQ(run(lab.b->receive(aliceState, [] { return true; })), nullptr);
    const auto file = std::dynamic_pointer_cast<const BitchatChannelFile>(
        run(lab.b->receive(lab.link.sent[0], [] { return true; }, [] { return true; })));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->packet().fileName(), name);

    // A new announcement, even with the bit, ends the part.
    lab.bobAnnounces(BitchatPeerState::announced);
    // The part is tied to the peer state it was created under, so a repeat with identical
    // capabilities still ends it, along with its automatic retry.
    EXPECT_FALSE(part->current());
    EXPECT_FALSE(part->supportsAutomaticRetry());
    EXPECT_EQ(outcome(part->dispatchFile(lab.photo(name), lab.writer())),
              "StateError: Original outgoing voice still owned");

    // Without the peer's file bit a photo part is never current.
    lab.bobAnnounces(BitchatPeerState::automaticRetry);
    // Creation itself succeeds without the capability; only current() shows that the part cannot
    // be used.
    auto refused = BitchatOutgoingImageReceipt::create(lab.receipts(), lab.consent, [] { return true; }, lab.photo(name));
    EXPECT_FALSE(refused->current());
}

} // namespace
} // namespace wendl
