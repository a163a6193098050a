/*
 * Gives each test a sender it can feed, restart and inspect. Records written with put() or
 * putDelivery() are picked up when open() loads the sender; create() instead goes through the
 * running sender, and settle() runs its pass and waits for the deliveries that pass started.
 * Results are read from two sides: held() and to() ask the sender's memory, ids() asks the store.
 * Store, transport and pair outlive a single sender, so reopen() acts as a restart over the same
 * data.
 */
#pragma once

// The arrival sender over a real SQLite file of device A of a messaging pair, with B a real
// receiving device and the transport's safety view a double.

#include "service/safety/arrival_sender_service.h"

#include "service/safety/safety_transport.h"
#include "testing/fake_safety_transport.h"
#include "testing/messaging_pair.h"

#include "core/json.h"
#include "core/utf8.h"
#include "repository/sqlite_connection.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::Json;
using wendl::test::run;

namespace arrivaltest {

const QString kSender = QStringLiteral("arrival_sender");

// The last digit of n completes 24 characters, so token('g', 12) equals token('g', 2), and a
// negative n would add a sign and break the length.
inline QString token(char c, int n = 1)
{
    return QString(23, QLatin1Char(c)) + QString::number(n % 10);
}

inline std::string str(const QString &text)
{
    return wendl::utf8::encodeStd(text);
}

// Carries the revision, so a test can tell from a delivery's text which revision it was made for.
inline QString tripText(const wendl::ArrivalCheckIn &checkIn)
{
    return QStringLiteral("Trip revision %1").arg(checkIn.revision());
}

// The error a task ended with, as "<type>: <message>"; empty when it succeeded.
template<typename T>
QString failure(QCoro::Task<T> task)
{
    try {
        run(std::move(task));
    } catch (...) {
        return wendl::test::errorText(std::current_exception());
    }
    return QString();
}

// Member order matters: the pair needs the directory, and the references and the transport bind to
// the pair.
struct ArrivalSenderTest : ::testing::Test {
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    MessagingDevice &a = pair->a;
    MessagingDevice &b = pair->b;
    FakeSafetyTransport transport{pair->time, a.id};
    std::shared_ptr<FeatureStore> store = std::make_shared<FeatureStore>(a.database());
    // Read through a callback, so a test can switch it while a sender is running.
    bool communication = true;
    std::shared_ptr<ArrivalSenderService> sender;

    ArrivalSenderTest()
    {
        transport.addContact(b.id, QStringLiteral("Bea"));
        transport.addContact(QStringLiteral("peer-c"), QStringLiteral("Cid"));
    }

    ~ArrivalSenderTest() override
    {
        // The sender goes first, because it holds pointers into device A and to the pair's clock.
        close();
        run(pair->close());
    }

    void open()
    {
        sender = std::make_shared<ArrivalSenderService>(ArrivalSenderCollaborators{
            [] { return QStringLiteral("Ann"); }, [this] { return communication; }, &a.messages(), store,
            &a.database(), &transport, &pair->time});
        sender->onInit();
        run(wendl::toTask(sender->ready()));
        settle();
    }
    void close()
    {
        // A test may never have opened a sender or may have reset it itself.
        if (sender) {
            run(sender->onClose());
            sender.reset();
        }
    }
    void reopen()
    {
        close();
        open();
    }
    // Lets the pass that follows an operation, and the deliveries it starts, finish.
    void settle()
    {
        run(sender->resume());
        pair->waitForDeliveries();
    }

    PrivateTarget contactB() const { return PrivateTarget{b.id, QStringLiteral("Bea"), std::nullopt}; }
    static PrivateTarget contactC() { return PrivateTarget{QStringLiteral("peer-c"), QStringLiteral("Cid"), std::nullopt}; }
    static PrivateTarget contact(const QString &id) { return PrivateTarget{id, id, std::nullopt}; }

    QString create(QList<PrivateTarget> targets, wendl::Micros duration = 600s, QString note = {})
    {
        return failure(sender->create(duration, std::move(note), std::move(targets), tripText));
    }

    void put(const QString &id, const Json &data) { run(store->put(kSender, id, wendl::json::writeString(data))); }
    void putDelivery(const ArrivalDelivery &delivery, QString owner = {})
    {
        // The record id is the delivery's token, and the owner is A unless a test wants a foreign
        // record.
        put(delivery.token(), Json{{"owner", str(owner.isEmpty() ? a.id : owner)}, {"delivery", delivery.toJson()}});
    }
    static ArrivalDelivery delivery(const QString &tokenText, const PrivateTarget &target, wendl::Timestamp created,
                                    ArrivalDeliveryState state = ArrivalDeliveryState::pending,
                                    std::optional<QString> messageId = std::nullopt, int checkIn = 0)
    {
        // checkIn only changes the last digit of the check-in id, so 3 and 13 give the same one.
        const wendl::ArrivalCheckIn update(token('k', checkIn), 0, wendl::ArrivalState::active, 600);
        return ArrivalDelivery(tokenText, target, update, tripText(update), created, QStringLiteral("Ann"), state,
                               std::nullopt, std::move(messageId));
    }
    QStringList ids()
    {
        QStringList out;
        for (const FeatureRecord &record : run(store->list(kSender))) {
            out.append(record.id);
        }
        return out;
    }
    std::optional<ArrivalDelivery> held(const QString &tokenText) const
    {
        for (const ArrivalDelivery &entry : sender->deliveries()) {
            if (entry.token() == tokenText) {
                return entry;
            }
        }
        return std::nullopt;
    }
    // The one delivery to `target` of the current revision.
    std::optional<ArrivalDelivery> to(const PrivateTarget &target) const
    {
        // Deliveries of earlier revisions are passed over, and without a held trip the result is
        // empty.
        const std::optional<OutgoingArrival> trip = sender->current();
        for (const ArrivalDelivery &entry : sender->deliveries()) {
            if (entry.target().key() == target.key() && trip && entry.update() == trip->watch.update()) {
                return entry;
            }
        }
        return std::nullopt;
    }
    std::optional<Message> row(MessagingDevice &device, const QString &uniqueId)
    {
        return run(device.database().getPrivateMessageByUniqueId(uniqueId));
    }
    // Raw SQL on A's file, for triggers that make the store fail.
    void executeOnA(const QString &sql)
    {
        // A trigger belongs to the database file, so one created on this extra connection also
        // stops the sender's writes.
        SqliteConnection::open(QDir(a.directory).filePath(QStringLiteral("wendloper.db")))->execute(sql);
    }
};

} // namespace arrivaltest
