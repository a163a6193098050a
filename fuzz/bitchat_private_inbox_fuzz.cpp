// Arbitrary private payloads through the private inbox of one conversation. The first byte picks
// the consent state (its value modulo 3: undecided, accepted, refused) and the second the payload's
// kind (modulo 4: a message, a file as a voice clip, a file as a photo, a delivered or read
// receipt); the rest is the decrypted payload as it comes off the peer channel. A fresh consent
// record, history store and inbox over the process's database file take each input. Only this
// system's own errors may come out; a stored text reads back with its body, and nothing is stored
// for a kind the consent state does not allow.

#include "fuzz_application.h"
#include "fuzz_tasks.h"

#include "platform/database_platform.h"
#include "repository/database.h"
#include "service/bitchat/bitchat_private_inbox.h"
#include "service/storage/database_service.h"

#include "bitchat/bitchat_noise_session.h"
#include "bitchat/bitchat_peer_channel.h"
#include "bitchat/bitchat_private_consent.h"
#include "core/errors.h"
#include "crypto/crypto.h"
#include "support/async_test_support.h"

#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>

namespace {

using wendl::BitchatGuard;
using wendl::fuzz::require;
using wendl::fuzz::settle;

// Consent, history and inbox must all be given this same account id to meet in the same records.
const QString kAccount = QString(64, QLatin1Char('a'));

// Built once per process, since the database and the handshake are too much work for each input.
// Rows stored by one input are still there for the next, so checks compare counts before and after
// instead of expecting fixed numbers. The directory and the clock are declared before the database
// because its initializer uses them, and because members are destroyed in reverse order, so the
// database goes before its directory.
struct Site {
    QTemporaryDir dir;
    wendl::ManualTimeSource time;
    std::unique_ptr<wendloper::DatabaseService> database = std::make_unique<wendloper::DatabaseService>(
        wendloper::databaseConnection(wendl::test::run(wendloper::initializeDatabasePlatform()),
                                      [path = dir.path()]() -> QCoro::Task<QString> { co_return path; }),
        time);
    // Both static keys are fixed, so the peer ids and the names under which rows are stored stay
    // the same from run to run.
    std::shared_ptr<wendl::crypto::X25519KeyPair> alice =
        std::make_shared<wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::fromPrivateKey(QByteArray(32, '\x31')));
    std::shared_ptr<const wendl::crypto::X25519KeyPair> bob = std::make_shared<const wendl::crypto::X25519KeyPair>(
        wendl::crypto::X25519KeyPair::fromPrivateKey(QByteArray(32, '\x32')));
    std::shared_ptr<wendl::BitchatPersona> persona;
    std::shared_ptr<wendl::BitchatPeerChannel> channel;
    QString persona16;

    // Opens the database, prepares the persona, completes a handshake between alice and bob and
    // has bob announce private files. Each later input then starts from a channel that is ready
    // for every payload kind.
    Site()
    {
        wendl::test::run(database->database());
        // A copy of the shared pointer, so that the key factory does not capture the Site itself.
        const auto keys = alice;
        // The persona's Noise key is the pair that the session below uses, so persona and channel
        // stand for one local identity.
        persona = wendl::BitchatPersona::withKeyFactories(
            [] { return true; },
            [keys]() -> QCoro::Task<wendl::BitchatNoiseKeyPair> {
                wendl::BitchatNoiseKeyPair pair = keys;
                co_return pair;
            },
            []() -> QCoro::Task<wendl::BitchatEd25519KeyPair> {
                co_return std::make_shared<wendl::crypto::Ed25519KeyPair>(
                    wendl::crypto::Ed25519KeyPair::fromSeed(QByteArray(32, '\x33')));
            });
        wendl::test::run(toTask(persona->prepare()));
        const auto yes = [] { return true; };
        auto ours = std::make_shared<wendl::BitchatNoiseSession>(
            true, alice, std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate()),
            yes);
        auto theirs = std::make_shared<wendl::BitchatNoiseSession>(
            false, bob, std::make_shared<const wendl::crypto::X25519KeyPair>(wendl::crypto::X25519KeyPair::generate()),
            yes);
        // The inner call writes a message and the outer one reads it. Ours starts, theirs answers
        // and ours finishes; only then can the channels be bound.
        wendl::test::run(theirs->readMessage(wendl::test::run(ours->writeMessage())));
        wendl::test::run(ours->readMessage(wendl::test::run(theirs->writeMessage())));
        wendl::test::run(theirs->readMessage(wendl::test::run(ours->writeMessage())));
        // Each channel is bound to the id of the opposite side, the first 8 bytes of the SHA-256
        // of its static public key. Bob's end is needed only to send the announcement, so it stays
        // local.
        channel = wendl::BitchatPeerChannel::bind(yes, wendl::crypto::sha256(bob->publicKey()).left(8), ours);
        auto peer = wendl::BitchatPeerChannel::bind(yes, wendl::crypto::sha256(alice->publicKey()).left(8), theirs);
        // The peer takes private files.
        require(wendl::test::run(channel->receive(
                    wendl::test::run(peer->sendPeerState(wendl::BitchatPeerState::privateFiles, QByteArray(32, 'k'))),
                    yes)) == nullptr);
        // The same 8-byte id for our own side, as 16 hex digits.
        persona16 = QString::fromLatin1(wendl::crypto::sha256(alice->publicKey()).left(8).toHex());
    }

    // Sets up consent, then history, then the inbox over both; passes the payload in its decoded
    // form; compares the stored count and closes everything. The state is 0 for undecided, 1 for
    // accepted and 2 for refused.
    void receive(int state, int kind, const QByteArray &payload)
    {
        // Backs the consent record in memory. The lambdas below hold it by reference, so it is
        // declared before consent and must outlive it.
        std::map<QString, QString> rows;
        auto consent = wendl::BitchatPrivateConsent::create(
            kAccount, channel,
            [&rows](QString space, wendl::BitchatPrivateConsent::Writes writes, QStringList,
                    BitchatGuard canCommit) -> QCoro::Task<> {
                // The guard is asked before the first write, so a cancelled commit leaves no part
                // of its batch behind.
                if (!canCommit()) {
                    throw wendl::StateError(QStringLiteral("cancelled"));
                }
                for (auto &[id, data] : writes) {
                    rows[space + id] = data;
                }
                co_return;
            },
            [] { return true; }, persona,
            [&rows](QString space, QString id) -> QCoro::Task<std::optional<QString>> {
                const auto found = rows.find(space + id);
                co_return found == rows.end() ? std::nullopt : std::optional<QString>(found->second);
            },
            std::nullopt, persona->snapshot());
        // Undecided means that no record exists. For the other states the record is planted under
        // the key that the read lambda looks up, space plus id, before ready() is awaited:
        // canonical(true) for accepted, canonical(false) for refused.
        if (state != 0) {
            rows[consent->nameSpace() + consent->remoteNoise()] = consent->canonical(state == 1);
        }
        auto ready = consent->ready();
        settle();
        require(ready.isReady());
        // Kept from before the payload, so the final check uses the state that the payload met.
        const wendl::BitchatConsentState decided = consent->state();
        wendloper::BitchatHistoryStore history(kAccount, [] { return true; }, *database, persona16);
        // Passes the attachment through unchanged, so no conversion comes between the input's
        // bytes and the inbox.
        const wendloper::BitchatAttachmentPreparer same = [](wendloper::AttachmentFilePtr source) -> QCoro::Task<wendloper::AttachmentFilePtr> {
            co_return source;
        };
        // Admission is always granted with a guard that stays true, which leaves a refusal to the
        // consent state and the payload's own checks.
        const wendloper::BitchatAdmission admit = [](std::shared_ptr<const wendl::BitchatChannelEvent>, bool) {
            return wendl::Future<std::optional<BitchatGuard>>::ready(BitchatGuard([] { return true; }));
        };
        auto inbox = wendloper::BitchatPrivateInbox::create(
            {kAccount, kAccount, database.get(), [] { return true; }, [] { return true; }, same, same}, admit, admit,
            admit, consent, [] { return true; }, history);
        // The database outlives the input, so only a change in this number means something. With
        // three texts from earlier inputs it starts at 3, not 0.
        const QString before = count();
        bool stored = false;
        bool fileKind = false;
        try {
            if (kind == 0) {
                const auto message = wendl::BitchatPrivateMessage::tryDecode(payload);
                if (message) {
                    // A null result means the text was not stored. That is no error in itself, as
                    // the payload may be refused for its consent state.
                    auto text = wendl::test::run(
                        toTask(inbox->receive(std::make_shared<const wendl::BitchatChannelMessage>(channel, *message))));
                    if (text) {
                        require(text->body() == message->content() && text->id() == message->messageId());
                        stored = true;
                    }
                }
            } else if (kind == 1 || kind == 2) {
                // Set before decoding, so a file that does not decode also comes under the rule
                // that nothing may be stored.
                fileKind = true;
                const auto packet = wendl::BitchatFilePacket::tryDecode(payload);
                if (packet) {
                    // The local id comes from a hash of the payload, so the same payload arrives
                    // under the same id each time.
                    const auto file = std::make_shared<const wendl::BitchatChannelFile>(
                        channel, *packet, QStringLiteral("local-") + QString::fromLatin1(wendl::crypto::sha256(payload).toHex()));
                    if (kind == 1) {
                        stored = bool(wendl::test::run(toTask(inbox->receiveVoice(file, [] { return true; }))));
                    } else {
                        stored = bool(wendl::test::run(toTask(inbox->receiveImage(file, [] { return true; }))));
                    }
                }
            } else {
                // Receipts never reach the inbox; they only have to decode safely.
                wendl::BitchatReceipt::tryDecode(
                    payload.isEmpty() || payload[0] & 1 ? wendl::BitchatReceiptKind::read
                                                        : wendl::BitchatReceiptKind::delivered,
                    payload);
            }
        } catch (const wendl::WendlError &) {
        }
        // Files only for an accepted peer; nothing at all for a refused one.
        if (decided == wendl::BitchatConsentState::refused || (fileKind && decided != wendl::BitchatConsentState::accepted)) {
            // Both parts are needed: if the inbox threw after writing a row, stored would still be
            // false and only the count would show it.
            require(!stored && count() == before);
        }
        // The inbox closes before the consent and history it works on. All three must be finished
        // here, because history and rows are locals that end with this function.
        auto closing = inbox->close();
        auto consentClosed = consent->close();
        auto historyClosed = history.close();
        settle();
        require(closing.isReady() && consentClosed.isReady() && historyClosed.isReady());
    }

    QString count()
    {
        std::optional<std::int64_t> rows;
        try {
            // Rows are looked up by the full SHA-256 of bob's public key, 64 hex digits, not by
            // the 8-byte peer id that the channel uses.
            rows = wendl::test::run(toTask(history().privateIncomingCount(
                QString::fromLatin1(wendl::crypto::sha256(bob->publicKey()).toHex()), [] { return true; })));
        } catch (const wendl::WendlError &) {
        }
        // A count that could not be read becomes -1, which no real count can equal.
        return QString::number(rows.value_or(-1));
    }
    wendloper::BitchatHistoryStore &history()
    {
        // A reader apart from the history that receive opens and closes for each input. As a
        // static it stays tied to the database of the first Site that calls it, so there must be
        // only one Site per process.
        static wendloper::BitchatHistoryStore reader(kAccount, [] { return true; }, *database, persona16);
        return reader;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Comes before the size check, so the setup is done even when the first input is too short.
    Site &site = wendl::fuzz::processSite<Site>("bitchat_private_inbox_fuzz");
    if (size < 2) {
        return 0;
    }
    // The bytes 04 05 give 4 % 3 = 1, accepted, and 5 % 4 = 1, a voice clip, here with an empty
    // payload.
    site.receive(data[0] % 3, data[1] % 4,
                 QByteArray(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2)));
    return 0;
}
