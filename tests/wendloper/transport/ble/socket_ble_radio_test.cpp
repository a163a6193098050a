// The radio shared between processes over a Unix socket: a program's SocketBlePlugin on the host's
// air finds, connects to, writes to and hears a FakeBlePlugin there, takes a central's write as a
// peripheral, gets the air's failures with their codes, and fails its calls once the host is gone.
#include "platform/socket_ble_plugin.h"

#include "testing/fake_ble_air.h"
#include "testing/fake_ble_plugin.h"
#include "testing/socket_ble_air_host.h"

#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <gtest/gtest.h>

// Only builds with the shared radio have its program side.
#ifdef WENDL_SHARED_BLE_AIR

namespace wendloper::platform {
namespace {

const QString kService = QStringLiteral("f47b5e2d-4a9e-4c5a-9b3f-8e1d2c3a4b5c");
const QString kCharacteristic = QStringLiteral("a1b2c3d4-e5f6-4a5b-8c7d-9e0f1a2b3c4d");

// All four flags are on, so the one service works in both directions, whether the peer or the
// program's radio publishes it.
BleGattService service()
{
    return BleGattService{kService, true, {BleGattCharacteristic{kCharacteristic, true, true, true, true}}};
}

// Nothing moves by itself here: socket traffic needs Qt's event loop and the air needs its manual
// clock advanced. The until method does both, and drive builds on it to finish a coroutine.
class SocketBleRadio : public ::testing::Test {
protected:
    // Runs `task` to its end while the air's clock moves on in small steps.
    template<typename T>
    T drive(QCoro::Task<T> task)
    {
        std::optional<wendl::detail::Stored<T>> result;
        std::exception_ptr error;
        bool done = false;
        // State comes in as parameters, not captures: parameters are kept in the coroutine's
        // frame, while captures would stay in the lambda object. Exceptions are stored too, so
        // that none is left to the detached runner.
        auto runner = [](QCoro::Task<T> task, std::optional<wendl::detail::Stored<T>> *result,
                         std::exception_ptr *error, bool *done) -> QCoro::Task<> {
            try {
                // A void task yields no value that could be passed to emplace, so an empty emplace
                // marks its end.
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(task);
                    result->emplace();
                } else {
                    result->emplace(co_await std::move(task));
                }
            } catch (...) {
                *error = std::current_exception();
            }
            *done = true;
        };
        wendl::runDetached(runner(std::move(task), &result, &error, &done), QStringLiteral("test"));
        // An ASSERT would not compile here, as it returns without a value and this function may
        // return a T.
        EXPECT_TRUE(until([&] { return done; }));
        // Thrown again on the test's own stack, so a catch around drive sees the task's
        // BlePluginError.
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*result);
        }
    }
    // Two clocks run here: the limit of 30 s is real time, while the air's clock gains 5 ms with
    // every pass. A condition that already holds returns true before any event is processed or
    // time moves.
    bool until(const std::function<bool()> &done)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!done()) {
            if (elapsed.elapsed() > 30'000) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            time.advance(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Order matters: the air takes the clock, the host takes the air and the path, and the path
    // needs the directory. Members are destroyed in reverse, so peer and host go before the air.
    wendl::test::TempDir dir;
    wendl::ManualTimeSource time;
    FakeBleAir air{time, 3};
    const QString path = QDir(dir.path()).filePath(QStringLiteral("air"));
    std::unique_ptr<SocketBleAirHost> host = std::make_unique<SocketBleAirHost>(air, path);
    FakeBlePlugin peer{air, QStringLiteral("11:00:00:00:00:0E")};
};

TEST_F(SocketBleRadio, AProgramsRadioFindsConnectsWritesAndHearsAPeerOnTheHostsAir)
{
    ASSERT_TRUE(host->listening());
    SocketBlePlugin radio(path);
    ASSERT_TRUE(radio.connected());
    // Being connected on the program's side does not yet prove that the host lists the radio, and
    // front() needs a non-empty list.
    ASSERT_TRUE(until([&] { return host->radios().size() == 1; }));
    const QString own = host->radios().front()->address();
    EXPECT_EQ(own, QStringLiteral("AA:BB:CC:00:01:01"));
    EXPECT_EQ(radio.canonicalDeviceId(QStringLiteral("11-00-00-00-00-0e")), QStringLiteral("11:00:00:00:00:0E"));
    EXPECT_EQ(drive(radio.adapterState()), BleAdapterState::poweredOn);

    std::vector<BleWriteRequest> peerWrites;
    peer.setWriteRequestHandler([&](const BleWriteRequest &request) {
        peerWrites.push_back(request);
        return BleWriteAnswer{};
    });
    drive(peer.addService(service()));
    drive(peer.startAdvertising({kService}));

    std::vector<BleScanResult> heard;
    // The listener is attached before the scan starts, so the first result cannot slip by.
    QObject::connect(&radio, &BlePlugin::scanResult, [&](const BleScanResult &result) { heard.push_back(result); });
    std::vector<QByteArray> values;
    QObject::connect(&radio, &BlePlugin::characteristicValue,
                     [&](const QString &device, const QString &, const QString &, const QByteArray &value) {
                         EXPECT_EQ(device, peer.address());
                         values.push_back(value);
                     });
    drive(radio.startScan({kService}, BleScanMode::lowLatency));
    ASSERT_TRUE(until([&] { return !heard.empty(); }));
    EXPECT_EQ(heard.front().device, peer.address());
    EXPECT_TRUE(heard.front().services.contains(kService, Qt::CaseInsensitive));
    drive(radio.stopScan());

    drive(radio.connectDevice(peer.address()));
    EXPECT_TRUE(drive(radio.isConnected(peer.address())));
    const std::vector<BleServiceInfo> services = drive(radio.discoverServices(peer.address()));
    ASSERT_EQ(services.size(), 1u);
    ASSERT_EQ(services.front().characteristics.size(), 1u);
    EXPECT_TRUE(services.front().characteristics.front().notify);
    // The request names 517 and 185 is granted, so callers must use the answer and not what they
    // asked for.
    EXPECT_EQ(drive(radio.requestMtu(peer.address(), 517)), std::optional<int>(185));
    drive(radio.setNotify(peer.address(), kService, kCharacteristic, true));

    // Bytes cross both ways unchanged, zero bytes and all.
    const QByteArray written = QByteArray::fromHex("0001ff00fe7f80");
    drive(radio.writeWithoutResponse(peer.address(), kService, kCharacteristic, written));
    // A write without response may finish before the peer has it, hence the wait.
    ASSERT_TRUE(until([&] { return !peerWrites.empty(); }));
    EXPECT_EQ(peerWrites.front().device, own);
    EXPECT_EQ(peerWrites.front().value, written);
    drive(peer.notify(kCharacteristic, own, QByteArray::fromHex("00ff10")));
    ASSERT_TRUE(until([&] { return !values.empty(); }));
    EXPECT_EQ(values.front(), QByteArray::fromHex("00ff10"));

    // The air's failures keep their codes.
    try {
        drive(radio.notify(kCharacteristic, QStringLiteral("AA:BB:CC:00:09:09"), QByteArray("x")));
        ADD_FAILURE() << "a notification to a central that is not there went through";
    } catch (const BlePluginError &error) {
        EXPECT_FALSE(error.code().isEmpty());
    }
}

TEST_F(SocketBleRadio, AsAPeripheralTheProgramsHandlerTakesACentralsWrite)
{
    SocketBlePlugin radio(path);
    ASSERT_TRUE(until([&] { return host->radios().size() == 1; }));
    const QString own = host->radios().front()->address();
    std::vector<BleWriteRequest> writes;
    // The write starts at the peer on the host's air, but this handler belongs to the program's
    // radio, so the request has to cross the socket to reach it.
    radio.setWriteRequestHandler([&](const BleWriteRequest &request) {
        writes.push_back(request);
        return BleWriteAnswer{};
    });
    std::vector<QString> subscribed;
    QObject::connect(&radio, &BlePlugin::subscriptionChanged,
                     [&](const QString &device, const QString &, bool on) {
                         // Only switching on is recorded, so an unsubscribe cannot satisfy the
                         // wait below.
                         if (on) {
                             subscribed.push_back(device);
                         }
                     });
    drive(radio.addService(service()));
    ASSERT_EQ(drive(radio.publishedServices()).size(), 1u);
    drive(radio.startAdvertising({kService}));
    EXPECT_TRUE(drive(radio.peripheralCapabilities()).peripheral);

    drive(peer.connectDevice(own));
    drive(peer.discoverServices(own));
    drive(peer.setNotify(own, kService, kCharacteristic, true));
    // The peer's setNotify can finish before the news has crossed the socket, so the program's
    // side is waited for before its subscribers are read.
    ASSERT_TRUE(until([&] { return !subscribed.empty(); }));
    EXPECT_EQ(subscribed.front(), peer.address());
    EXPECT_EQ(drive(radio.subscribedCentrals(kCharacteristic)), QStringList{peer.address()});
    drive(peer.writeWithoutResponse(own, kService, kCharacteristic, QByteArray::fromHex("0a0b")));
    ASSERT_TRUE(until([&] { return !writes.empty(); }));
    EXPECT_EQ(writes.front().device, peer.address());
    EXPECT_EQ(writes.front().value, QByteArray::fromHex("0a0b"));

    std::vector<QByteArray> heard;
    QObject::connect(&peer, &BlePlugin::characteristicValue,
                     [&](const QString &, const QString &, const QString &, const QByteArray &value) {
                         heard.push_back(value);
                     });
    drive(radio.notify(kCharacteristic, peer.address(), QByteArray::fromHex("c0de")));
    ASSERT_TRUE(until([&] { return !heard.empty(); }));
    EXPECT_EQ(heard.front(), QByteArray::fromHex("c0de"));
}

TEST_F(SocketBleRadio, OnceTheHostIsGoneEveryCallFails)
{
    SocketBlePlugin radio(path);
    ASSERT_TRUE(until([&] { return host->radios().size() == 1; }));
    // Destroying the host ends the radio's link, but the radio learns of it through the event
    // loop, hence the wait for connected() to turn false.
    host.reset();
    ASSERT_TRUE(until([&] { return !radio.connected(); }));
    // The call has to throw, not hang or repeat an earlier state; radio-gone is the code a caller
    // can test for.
    try {
        drive(radio.adapterState());
        ADD_FAILURE() << "a call went through without the host";
    } catch (const BlePluginError &error) {
        EXPECT_EQ(error.code(), QStringLiteral("radio-gone"));
    }
}

} // namespace
} // namespace wendloper::platform

#endif
