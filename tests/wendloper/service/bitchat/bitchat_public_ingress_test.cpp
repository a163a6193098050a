// The public ingress over a real database file: signed frames of real personas, checked by its
// receive-only channel, admitted by a recording admission and written as room history.
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_public_ingress.h"
#include "service/bitchat/bitchat_public_room.h"

#include "media/media_exceptions.h"
#include "service/attachments/media_optimization_service.h"
#include "service/core/app_services.h"
#include "wendl_transport/bitchat/bitchat_public_fixture.h"
#include "wendloper/service/storage/database_test_support.h"
#include "bitchat/bitchat_public_cache.h"
#include "support/expect_error.h"
#include "support/vectors.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using test::rows;
using test::scalar;
using wendl::BitchatIngressRejection;
using wendl::BitchatPublicKind;
using wendl::test::expectError;
using wendl::test::now;
using wendl::test::Person;
using wendl::test::run;

// The history store and the ingress parts both take this account, since an ingress is refused when
// the two differ. The blocked-author test also spells it out as 'acc' in its SQL, so a change here
// must be made there too.
const QString kAccount = QStringLiteral("acc");

// Lower-case hex of the SHA-256 of the noise key, 64 characters. The admission gets an author in
// this form, and the noise column of bitchat_peers stores it, so tests can compare both with this
// value directly.
QString fingerprintOf(const Person &person)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(person.snapshot->noisePublicKey(), QCryptographicHash::Sha256).toHex());
}

QByteArray jpeg()
{
    // Noise, so that the file is not worth compressing and its frame can be signed.
    QImage image(32, 32, QImage::Format_RGB32);
    // The fixed seed gives the same picture on every run. The arithmetic is unsigned, so its
    // overflow wraps around in a defined way.
    std::uint32_t seed = 7;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            seed = seed * 1103515245u + 12345u;
            image.setPixel(x, y, seed >> 8);
        }
    }
    QByteArray out;
    // The buffer writes straight into `out`, which is why `out` is declared first and can be
    // returned without being copied from the buffer.
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(image.save(&buffer, "JPEG"));
    return out;
}

// A signed file frame of `person` carrying `packet`; `declared` replaces the packet's size field.
wendl::BitchatFrame fileFrame(const Person &person, const wendl::BitchatFilePacket &packet,
                              std::optional<std::uint32_t> declared = std::nullopt)
{
    wendl::BitchatFrame local = wendl::BitchatFrame::fileTransfer(packet, person.snapshot->peerId(), now);
    // The size is replaced before the frame is signed, so the signature covers the false size and
    // the receiver fails on the length, not on the signature. This path needs a packet with a file
    // name, because the offset is computed from it.
    if (declared) {
        QByteArray encoded = packet.encode();
        // Name entry (1 + 2 + name), then the size entry's tag and length.
        const qsizetype size = 3 + packet.fileName()->toUtf8().size() + 3;
        // Writes the size big-endian over the four bytes already there, so the total length stays
        // the same. For the name "v.m4a" the offset is 3 + 5 + 3 = 11, and a declared size of 4
        // puts 0, 0, 0, 4 into bytes 11 to 14.
        for (int i = 0; i < 4; ++i) {
            encoded[size + i] = char(*declared >> (24 - 8 * i));
        }
        local = wendl::BitchatFrame::v1(encoded, person.snapshot->peerId(), now, 7, 34);
    }
    return person.received(local, true);
}

// Holds one receiving persona with its journal and builds ingresses from them. The callbacks given
// to an ingress read `admit`, `photos`, `sessions` and `lookupGate` through `this`, so a test can
// change these after the ingress exists. `diagnostics` is copied as a pointer in parts(), so a new
// one has to be set before make().
struct IngressLab : test::DatabaseFixture {
    Person me = Person::make();
    Person peer = Person::make();
    Person stranger = Person::make();
    // Filled in the constructor, after the database has been opened.
    std::shared_ptr<BitchatHistoryStore> history;
    // One cache for all ingresses of a test, so a frame seen by one is known to the next. Its
    // clock stands at zero, so no entry grows old during a test.
    std::shared_ptr<wendl::BitchatPublicCache> shared =
        wendl::BitchatPublicCache::create([] { return wendl::Timestamp::fromMicros(0); }, [] { return true; });
    std::shared_ptr<wendl::BitchatIngressDiagnostics> diagnostics =
        std::make_shared<wendl::BitchatIngressDiagnostics>();
    // Live sessions, by sender id.
    std::map<QByteArray, wendl::BitchatPublicKeysPtr> sessions;
    // While set, a key lookup waits for it, which holds a receive open halfway.
    std::optional<wendl::Completer<void>> lookupGate;
    // Admission questions in the order they were asked. An entry is added before the answer is
    // given, so refused ones are counted as well.
    std::vector<std::pair<BitchatPublicKind, QString>> claims;
    bool admit = true;
    bool photos = true;
    AppServices services;
    // Keeps a reference to `services`, so it has to be declared after it.
    MediaOptimizationService media{services};

    IngressLab()
    {
        run(service->database());
        history = std::make_shared<BitchatHistoryStore>(kAccount, [] { return true; }, *service,
                                                        BitchatPublicRoom::hex(me.snapshot->peerId()));
        // Only `peer` starts with a live session. `stranger` has none, so its keys can be learned
        // only from its announcement.
        session(peer);
    }

    void session(const Person &person)
    {
        sessions[person.snapshot->peerId()] = std::make_shared<wendl::BitchatPublicKeys>(
            [] { return true; }, person.snapshot->noisePublicKey(), person.snapshot->signingPublicKey());
    }

    // Builds a full set of parts that create() accepts: account, persona and snapshot all agree
    // with `history`. Tests that need a bad set change one field of the result.
    BitchatRoomIngressParts parts()
    {
        BitchatRoomIngressParts parts;
        parts.account = kAccount;
        // An empty optional refuses the event. Admitting it hands back a guard, here one that
        // stays true, so an admitted write is not withdrawn later.
        parts.admission = [this](const wendl::BitchatPublicEvent &event, const QString &fingerprint) {
            claims.emplace_back(event.kind, fingerprint);
            return wendl::Future<std::optional<wendl::BitchatGuard>>::ready(
                admit ? std::optional<wendl::BitchatGuard>([] { return true; }) : std::nullopt);
        };
        parts.guard = [] { return true; };
        parts.diagnostics = diagnostics;
        // `id` is taken by value because the coroutine may be suspended at the gate after the
        // caller has moved on. The sessions are searched after the wait, so the answer reflects
        // the map at that time. An unknown sender gets a read object with null keys, not a null
        // read.
        parts.keySource = [this](QByteArray id) -> QCoro::Task<wendl::BitchatPublicKeyReadPtr> {
            if (lookupGate) {
                co_await lookupGate->future();
            }
            const auto found = sessions.find(id);
            co_return std::make_shared<wendl::BitchatPublicKeyRead>(found == sessions.end() ? nullptr : found->second,
                                                                    [] { return true; });
        };
        parts.history = history;
        parts.imageService = &media;
        parts.photoPermission = [this] { return photos; };
        parts.snapshot = me.snapshot;
        parts.cache = shared;
        parts.persona = me.persona;
        parts.voiceService = &media;
        return parts;
    }
    // Every call gives a new ingress over the same journal and the same shared cache, as a second
    // attachment of the same room would have.
    std::shared_ptr<BitchatPublicIngress> make() { return BitchatPublicIngress::create(parts()); }

    // True means the frame was taken in, which covers a saved announcement as well as a stored
    // post. A leave is admitted and handled but still gives false.
    static bool receive(const std::shared_ptr<BitchatPublicIngress> &ingress, const wendl::BitchatFrame &frame)
    {
        return run(ingress->receive(frame, now, [] { return true; }));
    }
    // The table name is pasted into the SQL, so pass fixed names only.
    std::int64_t count(const QString &table)
    {
        return scalar(*raw(), QStringLiteral("SELECT COUNT(*) FROM ") + table).toLongLong();
    }
    // The content is the same valid clip whatever `mime` says, so a refusal of such a packet can
    // be put down to its type alone.
    static wendl::BitchatFilePacket voicePacket(const QString &mime)
    {
        return wendl::BitchatFilePacket::local(wendl::test::readVector(QStringLiteral("aac/mono_16000.m4a")),
                                               QStringLiteral("v.m4a"), mime);
    }
};

// The test framework builds a new fixture for each test, so the database, the cache and the claims
// start empty every time.
struct PublicIngressTest : ::testing::Test, IngressLab {};

// The journal belongs to one account and one persona. A mismatch in either is thrown by create()
// itself, before any frame is received.
TEST_F(PublicIngressTest, RefusesAnotherJournal)
{
    BitchatRoomIngressParts other = parts();
    other.account = QStringLiteral("other");
    expectError<wendl::ArgumentError>([&] { BitchatPublicIngress::create(other); },
                                      QStringLiteral("Bitchat public ingress needs its original journal"));
    // Starts again from good parts, so that the snapshot is the only thing wrong in this second
    // case.
    other = parts();
    other.snapshot = peer.snapshot;
    expectError<wendl::ArgumentError>([&] { BitchatPublicIngress::create(other); },
                                      QStringLiteral("Bitchat public ingress needs its original journal"));
}

TEST_F(PublicIngressTest, MessagesAnnouncementsAndLeaves)
{
    auto ingress = make();
    const wendl::BitchatFrame hello = peer.frame(2, "hello");
    EXPECT_TRUE(receive(ingress, hello));
    EXPECT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims.back().second, fingerprintOf(peer));
    // Its own cache knows it, and so does another attachment's ingress through the shared cache.
    EXPECT_FALSE(receive(ingress, hello));
    EXPECT_FALSE(receive(make(), hello));
    // Both repeats were dropped before the admission was asked, so a duplicate costs no claim.
    EXPECT_EQ(claims.size(), 1u);
    EXPECT_EQ(count(QStringLiteral("bitchat_public_messages")), 1);

    // No live session and no announcement heard: the channel has no key, nothing is asked.
    EXPECT_FALSE(receive(ingress, stranger.frame(2, "who")));
    EXPECT_EQ(claims.size(), 1u);
    EXPECT_EQ(count(QStringLiteral("bitchat_public_messages")), 1);

    // Its announcement saves the peer, keeps its keys, and peer text stays text.
    EXPECT_TRUE(receive(ingress, stranger.frame(1, stranger.announcement(QStringLiteral("<b>x</b>")))));
    const QString strangerId = BitchatPublicRoom::hex(stranger.snapshot->peerId());
    EXPECT_EQ(ingress->retainedHintAuthors(), QStringList{strangerId});
    const QString img = QStringLiteral("<img src=http://127.0.0.1:1/a>");
    // There is still no live session for this sender, so the frame can be checked only with the
    // keys kept from its announcement.
    EXPECT_TRUE(receive(ingress, stranger.frame(2, img.toUtf8(), now + 1)));
    EXPECT_EQ(rows(*raw(), QStringLiteral("SELECT nickname FROM bitchat_peers WHERE noise = '%1'")
                               .arg(fingerprintOf(stranger))),
              QStringList{QStringLiteral("<b>x</b>")});
    // The helper joins the columns of a row with "|". The nickname beside the body comes from the
    // announcement, since the message frame carries only its text.
    EXPECT_EQ(rows(*raw(), QStringLiteral("SELECT body, nickname FROM bitchat_public_messages WHERE author = '%1'")
                               .arg(strangerId)),
              QStringList{img + QStringLiteral("|<b>x</b>")});

    // A leave claims as a non-post, writes nothing and drops the retained announcement.
    const std::int64_t before = count(QStringLiteral("bitchat_public_messages"));
    EXPECT_FALSE(receive(ingress, stranger.frame(3, "", now + 2)));
    EXPECT_EQ(claims.back().first, BitchatPublicKind::leave);
    EXPECT_EQ(count(QStringLiteral("bitchat_public_messages")), before);
    EXPECT_TRUE(ingress->retainedHintAuthors().isEmpty());
    run(ingress->close());
}

TEST_F(PublicIngressTest, BlockedAuthorsAndRefusedAdmissions)
{
    // The row is in place before the ingress is made. Its nickname 'old' would change if the
    // announcement below were saved.
    raw()->run(QStringLiteral("INSERT INTO bitchat_peers (account, persona, noise, nickname, blocked, muted) "
                              "VALUES ('acc', ?, ?, 'old', 1, 0)"),
               {BitchatPublicRoom::hex(me.snapshot->peerId()), fingerprintOf(stranger)});
    auto ingress = make();
    EXPECT_FALSE(receive(ingress, stranger.frame(1, stranger.announcement(QStringLiteral("new")))));
    EXPECT_EQ(rows(*raw(), QStringLiteral("SELECT nickname FROM bitchat_peers")), QStringList{QStringLiteral("old")});
    EXPECT_TRUE(ingress->retainedHintAuthors().isEmpty());
    EXPECT_TRUE(receive(ingress, peer.frame(1, peer.announcement(QStringLiteral("Pat")))));
    // The blocked row plus a new one for `peer`: blocking one author does not hold up another.
    EXPECT_EQ(count(QStringLiteral("bitchat_peers")), 2);

    // Refused admission: nothing written, and the same frame is judged again later.
    admit = false;
    const wendl::BitchatFrame post = peer.frame(2, "later");
    EXPECT_FALSE(receive(ingress, post));
    admit = true;
    // The refused frame must not have been marked as seen, or this second try would be dropped as
    // a duplicate.
    EXPECT_TRUE(receive(ingress, post));
    run(ingress->close());
}

TEST_F(PublicIngressTest, ReceivedFilesAndTheirRejections)
{
    using R = BitchatIngressRejection;
    const auto voice = wendl::BitchatFilePacket::local(QByteArray("abc"), QStringLiteral("v.m4a"),
                                                       QStringLiteral("audio/ogg"));
    const auto image = wendl::BitchatFilePacket::local(jpeg(), QStringLiteral("p.jpg"), QStringLiteral("image/jpeg"));
    // `photos` is the permission during the case, and an empty `reason` means that no rejection
    // may be recorded.
    struct Case {
        const char *what;
        wendl::BitchatFrame frame;
        bool photos;
        bool stored;
        std::optional<R> reason;
    };
    // All cases share one cache. The last two send the same photo with the same author and time,
    // so the refusal in the first of them must not make the second a duplicate. In the length case
    // the content is three bytes, the size field says 4 and the type is one that would be refused
    // too, which shows which check comes first.
    const std::vector<Case> cases = {
        {"voice, MIME in other letter case", fileFrame(peer, voicePacket(QStringLiteral("AUDIO/MP4"))), true, true,
         {}},
        {"voice of another audio type", fileFrame(peer, voicePacket(QStringLiteral("audio/ogg"))), true, false,
         R::mediaMime},
        // The length is looked at before the type.
        {"declared size not the content's", fileFrame(peer, voice, 4), true, false, R::mediaLength},
        {"not an AAC file", fileFrame(peer, wendl::BitchatFilePacket::local(QByteArray("abc"), QStringLiteral("v"),
                                                                            QStringLiteral("audio/aac"))),
         true, false, R::aacContainer},
        {"photo while photos are not allowed", fileFrame(peer, image), false, false, R::imagePurpose},
        {"photo", fileFrame(peer, image), true, true, {}},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        // Replaced before make(), because the ingress keeps the pointer it was built with. Without
        // a new object, the first rejection and the counts of earlier cases would carry over.
        diagnostics = std::make_shared<wendl::BitchatIngressDiagnostics>();
        photos = each.photos;
        const std::int64_t before = count(QStringLiteral("bitchat_public_messages"));
        auto ingress = make();
        EXPECT_EQ(receive(ingress, each.frame), each.stored);
        EXPECT_EQ(count(QStringLiteral("bitchat_public_messages")), before + (each.stored ? 1 : 0));
        EXPECT_EQ(diagnostics->firstRejection(), each.reason);
        // Counts the file even when it is refused, unlike acceptedFrames() below.
        EXPECT_EQ(diagnostics->files(), 1);
        EXPECT_EQ(diagnostics->acceptedFrames(), each.stored ? 1 : 0);
        run(ingress->close());
    }
}

TEST_F(PublicIngressTest, AFailedVoiceRowReportsHistoryAndLeavesNoRow)
{
    // Makes SQLite abort every insert into the message table, so the clip passes all its checks
    // and fails only when its row is written.
    raw()->execute(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON bitchat_public_messages "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto ingress = make();
    // A database failure comes out of receive() as an exception. It is not turned into the false
    // that a refused frame gives.
    EXPECT_ANY_THROW(receive(ingress, fileFrame(peer, voicePacket(QStringLiteral("audio/mp4")))));
    EXPECT_EQ(diagnostics->firstRejection(), BitchatIngressRejection::history);
    EXPECT_EQ(count(QStringLiteral("bitchat_public_messages")), 0);
    run(ingress->close());
}

TEST_F(PublicIngressTest, OneReceiveAtATimeAndRetirement)
{
    auto ingress = make();
    lookupGate.emplace();
    // Stops at the gate inside the key lookup, so the ingress is still busy when the next call
    // arrives.
    wendl::Future<bool> first = ingress->receive(peer.frame(2, "one"), now, [] { return true; });
    expectError<wendl::StateError>([&] { run(ingress->receive(peer.frame(2, "two"), now, [] { return true; })); },
                                   QStringLiteral("Bitchat public ingress still owned"));
    lookupGate->complete();
    // Cleared so that later lookups do not wait. The key source does not look at the gate again
    // after its wait.
    lookupGate.reset();
    // The refused second call has not disturbed the first, which ends as usual.
    EXPECT_TRUE(run(first));

    // A retired ingress refuses new frames with the same message as a busy one, although no
    // receive is running now.
    ingress->retire();
    expectError<wendl::StateError>([&] { run(ingress->receive(peer.frame(2, "three"), now, [] { return true; })); },
                                   QStringLiteral("Bitchat public ingress still owned"));
    wendl::Future<void> closing = ingress->close();
    run(closing);
    // Closing again after the end is allowed and gives a future that is already done.
    EXPECT_TRUE(ingress->close().isReady());
}

} // namespace
} // namespace wendloper
