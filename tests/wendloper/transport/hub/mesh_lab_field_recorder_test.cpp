// The field test recorder fed by whole nodes: receipts measure a text's delivery, the simulated
// radio moves the Bluetooth counters and the transport's sampler adds the router's figures.

#include "mesh_lab.h"

#include "service/messaging/message_service.h"

#include <QStringList>

using namespace wendloper;
using namespace wendloper::test;

namespace {

class FieldTestLab : public MeshLab {
public:
    void SetUp() override
    {
        recorders = true;
        add(true);
        add(true);
    }
    // The rows of `at`'s recording with this event, as their fields.
    QList<QStringList> rows(int at, const QString &event)
    {
        QList<QStringList> found;
        const QStringList lines = recorder(at).exportCsv().split(QStringLiteral("\r\n"));
        for (const QString &line : lines.mid(1)) {
            const QStringList fields = line.split(QLatin1Char(','));
            if (fields.value(1) == event) {
                found.append(fields);
            }
        }
        return found;
    }
};

TEST_F(FieldTestLab, ATextOverTheLanIsMeasuredOnceAndTheSamplerAndRadioFillTheRows)
{
    ASSERT_TRUE(lanPair(a, b));
    recorder(a).start();
    const QString bId = node(b).contactIdOfSelf();
    const wendl::Future<std::optional<Message>> sending =
        wendl::share(node(a).messages().sendMessage(QStringLiteral("timed"), bId, node(b).setup.name));
    ASSERT_TRUE(runUntil([&] { return !rows(a, QStringLiteral("delivered")).isEmpty(); }, std::chrono::seconds(30)));
    // A read receipt or a retry later does not measure it again.
    pump(std::chrono::seconds(5));
    const QList<QStringList> delivered = rows(a, QStringLiteral("delivered"));
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(delivered[0].value(2), QStringLiteral("1"));
    bool numeric = false;
    EXPECT_GE(delivered[0].value(3).toLongLong(&numeric), 0);
    EXPECT_TRUE(numeric);
    EXPECT_EQ(recorder(a).deliveredCount(), 1);
    ASSERT_TRUE(recorder(a).medianMilliseconds().has_value());

    // Both radios are on the air: their packets count while the test runs.
    ASSERT_TRUE(runUntil([&] { return recorder(a).bytesSent() > 0 && recorder(a).bytesReceived() > 0; },
                         std::chrono::seconds(60)));
    EXPECT_EQ(finish(recorder(a).sampleNow()), std::nullopt);
    const QList<QStringList> samples = rows(a, QStringLiteral("sample"));
    ASSERT_FALSE(samples.isEmpty());
    const QStringList last = samples.back();
    EXPECT_GT(last.value(4).toLongLong(), 0); // ble_tx_bytes
    EXPECT_GT(last.value(6).toLongLong(), 0); // ble_tx_fragments
    EXPECT_GE(last.value(9).toInt(), 1);      // fast_links: the LAN session
    EXPECT_GE(last.value(10).toInt(), 1);     // neighbours: B
    EXPECT_EQ(last.value(16), QStringLiteral("4"));
    EXPECT_TRUE(last.value(13).isEmpty()); // no battery source in the lab
}

} // namespace
