/*
 * Sets up a messaging pair, a feature store and a transport double, with helpers that write SOS
 * records straight into device A's store. A test stores its records first and then calls open(),
 * which waits until the sender is ready; records stored later need a reload, as reopen() gives.
 * Standalone jobs are stored with A's id as owner, batches with the transport's mesh identity. The
 * sender holds raw pointers into the pair and the transport, so it is closed before the pair.
 */
#pragma once

// The SOS sender over a real SQLite file of device A of a messaging pair, with B a real receiving
// device and the transport's safety view a double.

#include "service/safety/sos_sender_service.h"

#include "service/safety/safety_transport.h"
#include "testing/fake_safety_transport.h"
#include "testing/messaging_pair.h"

#include "core/json.h"
#include "core/labels.h"
#include "core/utf8.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <algorithm>

using namespace wendloper;
using namespace std::chrono_literals;
using wendl::Json;
using wendl::test::run;

namespace sostest {

const QString kPrivate = QStringLiteral("private_sos");
const QString kBatches = QStringLiteral("sos_batches");

// Gives 24 characters, 23 times c and then the last digit of n. token('j', 12) equals token('j',
// 2), so a letter has only ten different tokens.
inline QString token(char c, int n = 1)
{
    return QString(23, QLatin1Char(c)) + QString::number(n % 10);
}

inline std::string str(const QString &text)
{
    return wendl::utf8::encodeStd(text);
}

struct SosSenderTest : ::testing::Test {
    // The order of the members matters: the pair needs the directory, and the references, the
    // transport and the store need the pair.
    wendl::test::TempDir dir;
    std::unique_ptr<MessagingPair> pair = run(MessagingPair::create(dir.path()));
    MessagingDevice &a = pair->a;
    MessagingDevice &b = pair->b;
    FakeSafetyTransport transport{pair->time, a.id};
    std::shared_ptr<FeatureStore> store = std::make_shared<FeatureStore>(a.database());
    bool communication = true;
    QStringList safetyGroups;
    std::shared_ptr<SosSenderService> sender;

    SosSenderTest()
    {
        transport.addContact(b.id, QStringLiteral("Bea"));
        transport.addContact(QStringLiteral("peer-c"), QStringLiteral("Cid"), true);
    }

    ~SosSenderTest() override
    {
        close();
        run(pair->close());
    }

    void open()
    {
        // The lambdas read the fixture's fields at each call, so a test can change communication
        // or safetyGroups while the sender is open.
        sender = std::make_shared<SosSenderService>(SosSenderCollaborators{
            [] { return QStringLiteral("Ann"); }, [this] { return communication; }, &a.messages(), store,
            &a.database(), [this] { return safetyGroups; }, &transport, &pair->time});
        run(wendl::toTask(sender->ready()));
    }
    void close()
    {
        // Without a sender this does nothing, so a test may close and reset it before the
        // destructor does.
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

    void put(const QString &nameSpace, const QString &id, const Json &data)
    {
        run(store->put(nameSpace, id, wendl::json::writeString(data)));
    }
    QStringList ids(const QString &nameSpace)
    {
        QStringList out;
        for (const FeatureRecord &record : run(store->list(nameSpace))) {
            out.append(record.id);
        }
        return out;
    }

    PrivateTarget contactB() const { return PrivateTarget{b.id, QStringLiteral("Bea"), std::nullopt}; }

    Json job(const QString &id, const PrivateTarget &target, wendl::Timestamp created)
    {
        return PendingSos(id, QStringLiteral("SOS\nhelp"), QStringLiteral("Ann"), target, created).toJson();
    }
    // An empty owner means A itself; another text makes the record foreign to the sender.
    void putJob(const QString &id, const PrivateTarget &target, wendl::Timestamp created, QString owner = {})
    {
        put(kPrivate, id, Json{{"owner", str(owner.isEmpty() ? a.id : owner)}, {"work", job(id, target, created)}});
    }

    // A batch of one contact job to B, stored under the fake's mesh identity.
    Json batch(const QString &id, wendl::Timestamp created, const QString &jobId)
    {
        // Nothing is admitted or failed yet, so the one job counts as pending; its reference is
        // its own id.
        return Json{{"id", str(id)},
                    {"text", "SOS"},
                    {"authorName", "Ann"},
                    {"created", str(created.toIsoUtc())},
                    {"jobs", Json::array({Json{{"id", str(jobId)}, {"target", contactB().toJson()}}})},
                    {"references", {{str(jobId), str(jobId)}}},
                    {"admitted", Json::array()},
                    {"failed", Json::array()},
                    {"publicAdmitted", false},
                    {"publicFailed", false}};
    }
    void putBatch(const Json &value, QString owner = {})
    {
        // The mesh identity is read when the record is written, so changing transport.meshId
        // afterwards leaves the record with the old owner.
        put(kBatches, wendl::utf8::decode(value["id"].get<std::string>()),
            Json{{"owner", str(owner.isEmpty() ? transport.meshId : owner)}, {"batch", value}});
    }

    std::vector<Message> chatOf(MessagingDevice &device)
    {
        return run(device.database().getMessagesForChat(a.id, b.id, 1000));
    }
};

} // namespace sostest
