// Public frames and file packets of another sender through the public room's ingress into a
// database. The first byte picks the input's form and the room's state:
//   bit 0: the rest is a file packet, which the fixed peer signs into a file frame (a packet that
//          decodes is sent again as its own fields, anything else as the raw payload of a short
//          file frame); otherwise the rest is a frame as it comes off the air;
//   bit 1: photos are allowed; bit 2: the admission refuses; bit 3: the peer's session is live
//          (otherwise only an announcement the ingress heard can give its keys).
// Each input gets a fresh ingress and its caches over the one database of the process. Only this
// system's own errors may come out, a refused input writes no row, and one input adds at most one
// row.

#include "fuzz_application.h"
#include "fuzz_tasks.h"

#include "platform/database_platform.h"
#include "service/attachments/media_optimization_service.h"
#include "service/bitchat/bitchat_history_store.h"
#include "service/bitchat/bitchat_public_ingress.h"
#include "service/bitchat/bitchat_public_room.h"
#include "service/core/app_services.h"
#include "service/storage/database_service.h"
#include "repository/sqlite_connection.h"
#include "support/async_test_support.h"

#include "bitchat/bitchat_file_packet.h"
#include "bitchat/bitchat_frame.h"
#include "bitchat/bitchat_ingress.h"
#include "bitchat/bitchat_persona.h"
#include "bitchat/bitchat_public_cache.h"
#include "core/errors.h"
#include "core/time_source.h"
#include "crypto/crypto.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace wendl;

const QString kAccount = QStringLiteral("acc");

std::shared_ptr<BitchatPersona> fixedPersona(char noise, char signing)
{
    auto made = BitchatPersona::withKeyFactories(
        [] { return true; },
        [noise]() -> QCoro::Task<BitchatNoiseKeyPair> {
            co_return std::make_shared<crypto::X25519KeyPair>(
                crypto::X25519KeyPair::fromPrivateKey(QByteArray(32, noise)));
        },
        [signing]() -> QCoro::Task<BitchatEd25519KeyPair> {
            co_return std::make_shared<crypto::Ed25519KeyPair>(
                crypto::Ed25519KeyPair::fromSeed(QByteArray(32, signing)));
        });
    test::run(made->prepare());
    return made;
}

struct Site {
    QTemporaryDir dir;
    ManualTimeSource time;
    std::unique_ptr<wendloper::DatabaseService> database = std::make_unique<wendloper::DatabaseService>(
        wendloper::databaseConnection(test::run(wendloper::initializeDatabasePlatform()),
                                      [path = dir.path()]() -> QCoro::Task<QString> { co_return path; }),
        time);
    wendloper::AppServices services;
    wendloper::MediaOptimizationService media{services};
    std::shared_ptr<BitchatPersona> me = fixedPersona('\x21', '\x22');
    std::shared_ptr<BitchatPersona> peer = fixedPersona('\x31', '\x32');
    std::shared_ptr<wendloper::BitchatHistoryStore> history;

    Site()
    {
        test::run(database->database());
        history = std::make_shared<wendloper::BitchatHistoryStore>(
            kAccount, [] { return true; }, *database, wendloper::BitchatPublicRoom::hex(me->snapshot()->peerId()));
    }
    qint64 rows() const
    {
        auto connection =
            wendloper::SqliteConnection::open(QDir(dir.path()).filePath(wendloper::DatabaseService::fileName()));
        wendloper::SqliteStatement statement =
            connection->prepare(QStringLiteral("SELECT COUNT(*) FROM bitchat_public_messages"));
        statement.step();
        return statement.text(0).toLongLong();
    }
};

Site &site()
{
    return fuzz::processSite<Site>("bitchat_public_ingress_fuzz");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    site();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    Site &s = site();
    const std::uint8_t mode = data[0];
    const QByteArrayView rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const std::int64_t now = s.time.now().millis();

    std::optional<BitchatFrame> frame;
    if (mode & 1) {
        try {
            const QByteArray sender = s.peer->snapshot()->peerId();
            const std::optional<BitchatFilePacket> packet = BitchatFilePacket::tryDecode(rest);
            BitchatFrame local =
                packet ? BitchatFrame::fileTransfer(BitchatFilePacket::local(packet->content(), packet->fileName(),
                                                                             packet->mimeType().value_or(QString())),
                                                    sender, std::uint64_t(now))
                       : BitchatFrame::v1(rest, sender, std::uint64_t(now), 7, 34);
            if (!local.canAttachSignature()) {
                return 0;
            }
            frame = BitchatFrame::tryDecode(test::run(s.peer->sign(local, [] { return true; })).bytes());
        } catch (const WendlError &) {
            return 0;
        }
    } else {
        frame = BitchatFrame::tryDecode(rest);
    }
    if (!frame) {
        return 0;
    }

    const BitchatPersonaSnapshotPtr peer = s.peer->snapshot();
    wendloper::BitchatRoomIngressParts parts;
    parts.account = kAccount;
    const bool admit = !(mode & 4);
    parts.admission = [admit](const BitchatPublicEvent &, const QString &fingerprint) {
        fuzz::require(fingerprint.size() == 64);
        return Future<std::optional<BitchatGuard>>::ready(admit ? std::optional<BitchatGuard>([] { return true; })
                                                                : std::nullopt);
    };
    parts.guard = [] { return true; };
    parts.diagnostics = std::make_shared<BitchatIngressDiagnostics>();
    const bool live = mode & 8;
    parts.keySource = [live, peer](QByteArray id) -> QCoro::Task<BitchatPublicKeyReadPtr> {
        BitchatPublicKeysPtr keys;
        if (live && id == peer->peerId()) {
            keys = std::make_shared<BitchatPublicKeys>([] { return true; }, peer->noisePublicKey(),
                                                       peer->signingPublicKey());
        }
        co_return std::make_shared<BitchatPublicKeyRead>(keys, [] { return true; });
    };
    parts.history = s.history;
    parts.imageService = &s.media;
    const bool photos = mode & 2;
    parts.photoPermission = [photos] { return photos; };
    parts.snapshot = s.me->snapshot();
    parts.cache = BitchatPublicCache::create([&s] { return s.database->incomingFileNow(); }, [] { return true; });
    parts.persona = s.me;
    parts.voiceService = &s.media;

    const qint64 before = s.rows();
    auto ingress = wendloper::BitchatPublicIngress::create(parts);
    bool stored = false;
    try {
        stored = test::run(ingress->receive(*frame, now, [] { return true; }));
    } catch (const WendlError &) {
        stored = false;
    } catch (...) {
        std::abort();
    }
    try {
        test::run(ingress->close());
    } catch (const WendlError &) {
    } catch (...) {
        std::abort();
    }
    const qint64 after = s.rows();
    fuzz::require(after - before <= 1);
    fuzz::require(stored || after == before);
    fuzz::require(admit || after == before);
    return 0;
}
