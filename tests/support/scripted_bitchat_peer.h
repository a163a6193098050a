#pragma once

// A Bitchat device on the fake air that is not one of ours: it publishes only the Bitchat service
// and characteristic, advertises that service alone, records each write it receives as one value
// and notifies the bytes it is given. Its frames come from tests/vectors/bitchat/public.json,
// packed and signed by hand, never by our encoder.

#include "testing/fake_ble_air.h"
#include "testing/fake_ble_plugin.h"

#include "core/json.h"
#include "support/vectors.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QProcess>
#include <QString>

#include <optional>

#include <vector>

namespace wendloper::test {

class ScriptedBitchatPeer {
public:
    static inline const QString service = QStringLiteral("f47b5e2d-4a9e-4c5a-9b3f-8e1d2c3a4b5c");
    static inline const QString characteristic = QStringLiteral("a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5d");

    ScriptedBitchatPeer(platform::FakeBleAir &air, const QString &address)
        : plugin(air, address), vectors(wendl::json::parse(wendl::test::readVector(QStringLiteral("bitchat/public.json"))))
    {
    }

    // Publishes the service and starts advertising it.
    QCoro::Task<> publish()
    {
        platform::BleGattCharacteristic value;
        value.uuid = characteristic;
        value.write = true;
        value.writeWithoutResponse = true;
        value.notify = true;
        value.writeable = true;
        co_await plugin.addService(platform::BleGattService{service, true, {value}});
        co_await plugin.startAdvertising({service});
    }

    // Every value written to the Bitchat characteristic, one per write, in arrival order.
    std::vector<QByteArray> writes() const
    {
        std::vector<QByteArray> out;
        for (const auto &[request, answer] : plugin.writeAnswers) {
            if (request.characteristic.compare(characteristic, Qt::CaseInsensitive) == 0) {
                out.push_back(request.value);
            }
        }
        return out;
    }

    // Notifies `central` of one value.
    QCoro::Task<> notify(const QString &central, QByteArray value)
    {
        co_await plugin.notify(characteristic, central, std::move(value));
    }

    // The bytes of a frame of the vectors ("announce", "message", "messageTtl3", "leave", "file").
    QByteArray frame(const char *name) const
    {
        return QByteArray::fromHex(QByteArray::fromStdString(vectors[name]["frame"].get<std::string>()));
    }

    // --- relaying, by the peer's own script (tests/support/bitchat_peer.py) ---

    // The copy of `frame` that a Bitchat peer passes on: its TTL one lower.
    static QByteArray relayed(const QByteArray &frame) { return scripted({{"relay", frame.toHex().toStdString()}}); }
    // `frame` with another TTL and, when given, another timestamp (signed frames signed again).
    static QByteArray stamped(const QByteArray &frame, int ttl, std::optional<std::int64_t> time = std::nullopt)
    {
        wendl::Json request = {{"stamp", frame.toHex().toStdString()}, {"ttl", ttl}};
        if (time) {
            request["time"] = *time;
        }
        return scripted(request);
    }
    static QByteArray scripted(const wendl::Json &request)
    {
        QProcess python;
        python.start(QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                      : QStringLiteral("python3"),
                     {QStringLiteral(WENDL_SOURCE_DIR "/tests/support/bitchat_peer.py")});
        python.waitForStarted();
        python.write(wendl::json::write(request) + "\n");
        python.closeWriteChannel();
        python.waitForFinished(60000);
        const wendl::Json answer = wendl::json::parse(python.readAllStandardOutput().trimmed());
        if (!answer.contains("frame")) {
            return {};
        }
        return QByteArray::fromHex(QByteArray::fromStdString(answer["frame"].get<std::string>()));
    }

    platform::FakeBlePlugin plugin;
    wendl::Json vectors;
};

} // namespace wendloper::test
