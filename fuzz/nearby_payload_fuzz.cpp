// Nearby endpoint names and payloads. The first byte picks the mode: even, the rest is an endpoint
// name (UTF-8) read by the name parsing; odd, the rest is a script of payloads handed to the
// payload manager. Name parsing must split a name back into what it was made of and give an
// 11-character temporary id. The payload manager must hand a session's bytes only to its session,
// never pass on a block notice or bytes without a sender, and pass every other bytes payload on
// unchanged under its sender.
//
// Script: steps, each an opcode byte and its operands:
//   0  bytes payload     u8 endpoint (mod 4), u8 length, that many bytes
//   1  block notice      u8 endpoint (mod 4)
//   2  file payload      u8 endpoint (mod 4)
//   3  transfer update   u8 endpoint (mod 4)
//   4  toggle session    u8 endpoint (mod 4)
//   5  toggle sender     u8 endpoint (mod 4)

#include "service/core/app_services.h"
#include "testing/fake_nearby_sessions.h"
#include "transport/local/connection_registry.h"
#include "transport/local/device_id_manager.h"
#include "transport/local/payload_manager.h"

#include "core/async.h"
#include "core/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace wendloper;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void checkName(const QString &name)
{
    const QString display = DeviceIdManager::extractDisplayName(name);
    const std::optional<QString> id = DeviceIdManager::extractDeviceIdFromName(name);
    require(id ? display + QLatin1Char('@') + *id == name : display == name);
    require(!display.contains(QLatin1Char('@')));
    const NearbyDisplayName parsed = DeviceIdManager::parseDisplayName(display);
    if (display.count(QLatin1Char('|')) >= 2) {
        require(!parsed.username.contains(QLatin1Char('|')));
        require(display.startsWith(parsed.username + QLatin1Char('|')));
    } else {
        require(parsed.username == display && parsed.age == 0 && parsed.gender == Gender::other);
    }
    const QString temporary = DeviceIdManager::generateTemporaryId(name);
    require(temporary.size() == 11 && DeviceIdManager::isTemporary(temporary));
    require(temporary == DeviceIdManager::generateTemporaryId(name));
}

struct Received {
    QString sender;
    QByteArray bytes;
};

void runScript(const std::uint8_t *data, std::size_t size)
{
    AppServices services;
    ConnectionRegistry connections(services);
    FakeNearbySessions sessions;
    std::vector<Received> messages;
    int files = 0;
    int updates = 0;
    PayloadManager::MessageEntries entries;
    entries.onReceiveMessage = [&messages](QString sender, QByteArray bytes) -> QCoro::Task<> {
        messages.push_back({sender, bytes});
        co_return;
    };
    entries.onReceiveFilePayload = [&files](QString, std::int64_t, QString) -> QCoro::Task<> {
        ++files;
        co_return;
    };
    entries.onFileTransferUpdate = [&updates](QString, NearbyTransferUpdate) -> QCoro::Task<> {
        ++updates;
        co_return;
    };
    PayloadManager manager(PayloadManager::Collaborators{sessions, connections, std::move(entries),
                                                         Logger(QStringLiteral("PayloadManager"), false, [](LogLevel, const QString &) {})});
    const NearbyPayloadHandlers handlers = manager.handlers();
    const auto endpoint = [](std::uint8_t n) { return QStringLiteral("ep-%1").arg(n % 4); };

    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t op = data[at] % 6;
        const QString target = endpoint(data[at + 1]);
        at += 2;
        const bool inSession = sessions.hasNearbySession(target);
        const std::optional<QString> sender = sessions.getRadioDeviceId(target);
        const std::size_t received = sessions.received.size();
        const std::size_t passed = messages.size();
        NearbyPayload payload;
        payload.id = std::int64_t(at);
        switch (op) {
        case 0:
        case 1: {
            payload.kind = NearbyPayload::Kind::bytes;
            if (op == 1) {
                payload.bytes = QByteArrayLiteral(R"({"type":"blacklist_notification"})");
            } else if (at < size) {
                const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
                payload.bytes = QByteArray(reinterpret_cast<const char *>(data + at + 1), qsizetype(length));
                at += 1 + length;
            }
            const QByteArray bytes = payload.bytes;
            wendl::runDetached(handlers.onPayload(target, payload), QStringLiteral("fuzz payload"));
            if (inSession) {
                require(sessions.received.size() == received + 1 && sessions.received.back().second == bytes);
                require(messages.size() == passed);
            } else if (!sender || PayloadManager::isBlockNotice(bytes)) {
                require(messages.size() == passed);
            } else {
                require(messages.size() == passed + 1);
                require(messages.back().sender == *sender && messages.back().bytes == bytes);
            }
            break;
        }
        case 2: {
            payload.kind = NearbyPayload::Kind::file;
            const int before = files;
            wendl::runDetached(handlers.onPayload(target, payload), QStringLiteral("fuzz file"));
            require(files == before + (inSession ? 0 : 1));
            require(sessions.received.size() == received);
            break;
        }
        case 3: {
            const int before = updates;
            wendl::runDetached(handlers.onTransferUpdate(target, NearbyTransferUpdate{}), QStringLiteral("fuzz update"));
            require(updates == before + 1);
            break;
        }
        case 4:
            if (inSession) {
                sessions.sessions.remove(target);
            } else {
                sessions.sessions.insert(target);
            }
            break;
        case 5:
            if (sender) {
                sessions.radioDevices.remove(target);
            } else {
                sessions.radioDevices.insert(target, QStringLiteral("device-") + target);
            }
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (data[0] % 2 == 0) {
        checkName(wendl::utf8::decode(QByteArrayView(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1))));
    } else {
        runScript(data + 1, size - 1);
    }
    return 0;
}
