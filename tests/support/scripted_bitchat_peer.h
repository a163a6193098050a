#pragma once

// A Bitchat device on the fake air that is not one of ours: it publishes only the Bitchat service
// and characteristic, advertises that service alone, records each write it receives as one value
// and notifies the bytes it is given. Its frames come from tests/vectors/bitchat/public.json,
// packed and signed by hand, never by our encoder. Its Noise side is tests/support/bitchat_peer.py,
// one process per peer that keeps the handshake and its ciphers: it builds the type-16 and type-17
// frames (padded, split into fragments past the write length) and reads what it was written.

#include "testing/fake_ble_air.h"
#include "testing/fake_ble_plugin.h"

#include "core/async.h"
#include "core/json.h"
#include "support/vectors.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QProcess>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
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

    // --- the Noise side ---

    // The fixed key pairs of tests/vectors/bitchat/noise.json for either role.
    struct NoiseKeys {
        QByteArray staticKey;
        QByteArray ephemeral;
    };
    static NoiseKeys noiseKeys(bool initiator)
    {
        const wendl::Json noise = wendl::json::parse(wendl::test::readVector(QStringLiteral("bitchat/noise.json")));
        const auto hex = [&](const char *name) {
            return QByteArray::fromHex(QByteArray::fromStdString(noise[name].get<std::string>()));
        };
        return initiator ? NoiseKeys{hex("init_static"), hex("init_ephemeral")}
                         : NoiseKeys{hex("resp_static"), hex("resp_ephemeral")};
    }

    // Starts the Noise side towards `remote` (its 8-byte peer id), its frames stamped `timeMillis`
    // and split for writes of `writeLength` bytes. Answers this peer's id and static public key.
    wendl::Json startNoise(bool initiator, const QByteArray &remote, std::int64_t timeMillis, int writeLength)
    {
        script_ = std::make_unique<QProcess>();
        script_->start(QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                        : QStringLiteral("python3"),
                       {QStringLiteral(WENDL_SOURCE_DIR "/tests/support/bitchat_peer.py")});
        if (!script_->waitForStarted(120000)) {
            throw std::runtime_error("the scripted peer's Noise side did not start");
        }
        const NoiseKeys keys = noiseKeys(initiator);
        wendl::Json setup = wendl::Json::object();
        setup["initiator"] = initiator;
        setup["static"] = keys.staticKey.toHex().toStdString();
        setup["ephemeral"] = keys.ephemeral.toHex().toStdString();
        setup["remote"] = remote.toHex().toStdString();
        setup["time"] = timeMillis;
        setup["writeLength"] = writeLength;
        wendl::Json request = wendl::Json::object();
        request["noise"] = setup;
        return ask(request);
    }
    // Message 1, as the values to notify.
    std::vector<QByteArray> initiateNoise()
    {
        wendl::Json request = wendl::Json::object();
        request["start"] = true;
        return writesOf(ask(request));
    }
    // Reads every value written to the peer since the last call. Answers {"events": [...], "writes":
    // [...]} (writes as hex: the next handshake message where it is this side's turn), see the script.
    wendl::Json takeWrites()
    {
        const std::vector<QByteArray> all = writes();
        wendl::Json list = wendl::Json::array();
        for (; taken_ < all.size(); ++taken_) {
            list.push_back(all[taken_].toHex().toStdString());
        }
        wendl::Json request = wendl::Json::object();
        request["take"] = list;
        return ask(request);
    }
    // A type-17 frame of one payload ({"kind": "message", "id", "content"}, "read" / "delivered" with
    // "id", "peerState" with "capabilities" and "key" hex, "raw" with "plaintext" hex; "forge" flips a
    // bit of the tag), as values.
    std::vector<QByteArray> sendPrivate(const wendl::Json &payload)
    {
        wendl::Json request = wendl::Json::object();
        request["send"] = payload;
        return writesOf(ask(request));
    }
    static std::vector<QByteArray> writesOf(const wendl::Json &answer)
    {
        std::vector<QByteArray> out;
        for (const auto &value : answer["writes"]) {
            out.push_back(QByteArray::fromHex(QByteArray::fromStdString(value.get<std::string>())));
        }
        return out;
    }
    // Notifies `central` of each value in order.
    QCoro::Task<> notifyAll(QString central, std::vector<QByteArray> values)
    {
        for (QByteArray &value : values) {
            co_await notify(central, std::move(value));
        }
    }

    ~ScriptedBitchatPeer()
    {
        if (script_) {
            script_->closeWriteChannel();
            if (!script_->waitForFinished(120000)) {
                script_->kill();
                script_->waitForFinished();
            }
        }
    }

    // --- passing frames on between centrals, as a Bitchat peer would ---

    // From now on every value a central writes goes on to each other connected central with its
    // TTL one lower and its bytes otherwise unchanged; one at TTL 1 or less goes no further. The
    // values still count among `writes`.
    void relayBetweenCentrals()
    {
        plugin.setWriteRequestHandler([this](const platform::BleWriteRequest &request) {
            if (!relaying || request.characteristic.compare(characteristic, Qt::CaseInsensitive) != 0 ||
                request.value.size() < 3 || std::uint8_t(request.value[2]) <= 1) {
                return platform::BleWriteAnswer{};
            }
            QByteArray copy = request.value;
            copy[2] = char(std::uint8_t(copy[2]) - 1);
            for (const QString &central : plugin.connectedCentrals()) {
                if (central.compare(request.device, Qt::CaseInsensitive) != 0) {
                    ++relayedCount;
                    relays_.push_back(wendl::share(passOn(central, copy)));
                }
            }
            return platform::BleWriteAnswer{};
        });
    }
    // While false, what the centrals write stays here.
    bool relaying = true;
    // Values passed on, and the texts of notifications that failed.
    int relayedCount = 0;
    std::vector<QString> relayFailures;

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

private:
    wendl::Json ask(const wendl::Json &request)
    {
        if (!script_) {
            throw std::runtime_error("the scripted peer's Noise side is not started");
        }
        script_->write(wendl::json::write(request) + "\n");
        while (!script_->canReadLine()) {
            if (!script_->waitForReadyRead(120000)) {
                throw std::runtime_error("the scripted peer's Noise side did not answer: " +
                                         script_->readAllStandardError().toStdString());
            }
        }
        const wendl::Json answer = wendl::json::parse(script_->readLine().trimmed());
        if (answer.contains("error")) {
            throw std::runtime_error("the scripted peer's Noise side failed: " + answer["error"].get<std::string>());
        }
        return answer;
    }

    QCoro::Task<> passOn(QString central, QByteArray value)
    {
        try {
            co_await notify(central, std::move(value));
        } catch (const std::exception &error) {
            relayFailures.push_back(QString::fromUtf8(error.what()));
        }
    }

    std::unique_ptr<QProcess> script_;
    std::size_t taken_ = 0;
    std::vector<wendl::Future<void>> relays_;
};

} // namespace wendloper::test
