/*
 * Checks how a GroupMediaWork is saved as JSON text and read back, using real sealed parcels that
 * pass between two test people. One test sends a full and a bare record through toJson and restore
 * and then tries which modes count as queued or as receipt cache entries. The other damages a
 * valid record, mostly one field at a time, and expects restore to fail with a given message.
 * Restore takes the parcel id beside the text, so both tests keep the query parcel at hand to
 * supply it.
 */
#include "support/expect_error.h"
#include "support/group_fixture.h"

#include "codec/canonical_cbor.h"
#include "groups/group_media_work.h"

#include <QCborArray>

#include <gtest/gtest.h>

using namespace wendl;
using namespace wendl::test;

namespace {

struct WorkTest : ::testing::Test {
    GroupPerson author = groupPerson(QStringLiteral("author"));
    GroupPerson recipient = groupPerson(QStringLiteral("recipient"));

    // Seals a parcel whose direction follows from its kind. The defaults give it a route and no
    // acknowledged id; pass std::nullopt as the route to get an unrouted one.
    GroupMediaParcel parcel(const QString &kind, std::optional<QString> route = QString(64, u'd'),
                            std::optional<QString> acknowledged = {})
    {
        // Acknowledgements and inventories travel back from recipient to author; other kinds go
        // from author to recipient.
        const bool fromAuthor = kind != u"ack" && kind != u"inventory";
        const GroupPerson &from = fromAuthor ? author : recipient;
        const GroupPerson &to = fromAuthor ? recipient : author;
        // A moved-from std::optional stays engaged, so the test of route for 1 or 0 gives the same
        // answer whichever argument is evaluated first.
        return run(GroupMediaParcel::seal(std::move(acknowledged), from.profile, 1, QStringLiteral("crew"),
                                          from.identity, kind, CanonicalCbor::encode(QCborArray{1}),
                                          QStringLiteral("a:photo"), std::move(route), route ? 1 : 0, to.profile));
    }
    QString text(const GroupMediaWork &work) { return json::writeString(work.toJson()); }
};

} // namespace

TEST_F(WorkTest, TheStoredFormRoundTripsWithOnlyTheFieldsSet)
{
    const GroupMediaParcel query = parcel(QStringLiteral("query"));
    GroupMediaWork full(query, 1'900'000'000'000, QStringLiteral("route"));
    full.via = QStringLiteral("p1");
    full.child = QStringLiteral("p2");
    full.offset = 6144;
    full.reply = parcel(QStringLiteral("inventory"));
    full.created = 1'800'000'000'000;
    full.forwarded = {QStringLiteral("p1"), QStringLiteral("p3")};
    // The record is restored under the id of its own parcel; a different id is refused, as the
    // second test shows.
    const GroupMediaWork back = GroupMediaWork::restore(query.id(), text(full));
    EXPECT_EQ(text(back), text(full));
    EXPECT_EQ(back.reply->bytes(), full.reply->bytes());
    EXPECT_EQ(back.forwarded, full.forwarded);

    const GroupMediaWork bare(query, 5, QStringLiteral("send"));
    const Json stored = bare.toJson();
    // Unset fields must be left out, not written as null: restore rejects a null child.
    for (const char *absent : {"via", "child", "offset", "reply", "forwarded"}) {
        EXPECT_FALSE(stored.contains(absent)) << absent;
    }
    EXPECT_EQ(stored["v"], 1);
    // Unlike the optional fields, created is written even when it is zero, because restore refuses
    // a record without it.
    EXPECT_EQ(stored["created"], 0);
    EXPECT_EQ(text(GroupMediaWork::restore(query.id(), text(bare))), text(bare));

    // A copy has a list of its own.
    GroupMediaWork copy = full;
    copy.forwarded.append(QStringLiteral("p4"));
    EXPECT_EQ(full.forwarded.size(), 2);

    // Queued modes and receipt cache entries.
    const GroupMediaParcel ack = parcel(QStringLiteral("ack"), QString(64, u'd'), query.id());
    for (const char *mode : {"query", "send", "relay", "notice"}) {
        EXPECT_TRUE(GroupMediaWork(query, 1, QString::fromLatin1(mode)).queued()) << mode;
    }
    for (const char *mode : {"noticeDone", "route", "inbound", "complete", "read", "delivered"}) {
        EXPECT_FALSE(GroupMediaWork(query, 1, QString::fromLatin1(mode)).queued()) << mode;
    }
    // Both conditions are needed: an ack parcel and the inbound mode. The next two checks change
    // one of them at a time.
    EXPECT_TRUE(GroupMediaWork(ack, 1, QStringLiteral("inbound")).receiptCache());
    EXPECT_FALSE(GroupMediaWork(ack, 1, QStringLiteral("send")).receiptCache());
    EXPECT_FALSE(GroupMediaWork(query, 1, QStringLiteral("inbound")).receiptCache());
}

TEST_F(WorkTest, RecordsOfAnotherShapeOrParcelStayUnreadable)
{
    const GroupMediaParcel query = parcel(QStringLiteral("query"));
    GroupMediaWork work(query, 10, QStringLiteral("notice"));
    // Builds a fresh copy of the valid record with one key changed, so cases cannot affect each
    // other. A discarded value means erase the key, which leaves nullptr free to store a real JSON
    // null.
    auto with = [&](const char *key, Json value) {
        Json stored = work.toJson();
        if (value.is_discarded()) {
            stored.erase(key);
        } else {
            stored[key] = std::move(value);
        }
        return json::writeString(stored);
    };
    Json seventeen = Json::array();
    Json sixteen = Json::array();
    // Builds lists on both sides of the limit: p0 to p15 go into both, and p16 only into the
    // longer one.
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back("p" + std::to_string(i));
        if (i < 16) {
            sixteen.push_back("p" + std::to_string(i));
        }
    }
    const Json gone = Json(Json::value_t::discarded);
    struct Case {
        const char *what;
        QString text;
        const char *error;
    };
    // Wrong-type cases such as expiry "10" keep the valid number as text, so only the type can
    // cause the refusal. The last case has a well-formed outer record, and its message comes from
    // the parcel's own format check.
    const std::vector<Case> cases = {
        {"not JSON", QStringLiteral("{"), "Invalid group media work"},
        {"a list", QStringLiteral("[]"), "Invalid group media work"},
        {"version 2", with("v", 2), "Invalid group media work"},
        {"no parcel", with("packet", gone), "Invalid group media work"},
        {"expiry as text", with("expiry", "10"), "Invalid group media work"},
        {"no created", with("created", gone), "Invalid group media work"},
        {"an unknown mode", with("mode", "later"), "Invalid group media work"},
        {"via a number", with("via", 3), "Invalid group media work"},
        {"child null", with("child", nullptr), "Invalid group media work"},
        {"offset as text", with("offset", "0"), "Invalid group media work"},
        {"reply as text", with("reply", "x"), "Invalid group media work"},
        {"17 forwarded", with("forwarded", seventeen), "Invalid group media work"},
        {"129 characters forwarded", with("forwarded", Json::array({std::string(129, 'm')})),
         "Invalid group media work"},
        {"a parcel record of another format", with("packet", Json{{"format", "other"}, {"packet", ""}}),
         "Invalid saved group media parcel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectError([&] { GroupMediaWork::restore(query.id(), c.text); }, QString::fromLatin1(c.error));
    }
    // The largest accepted sizes, 16 entries and 128 characters, pair with the refused 17 and 129
    // above and pin both limits exactly.
    EXPECT_EQ(GroupMediaWork::restore(query.id(), with("forwarded", sixteen)).forwarded.size(), 16);
    EXPECT_NO_THROW(GroupMediaWork::restore(query.id(), with("forwarded", Json::array({std::string(128, 'm')}))));

    // Another parcel's key, and a parcel without a route.
    expectError([&] { GroupMediaWork::restore(QString(64, u'0'), text(work)); },
                QStringLiteral("Unbound group media work"));
    // Restored under its own id, so the key matches and the absent route is what makes it unbound.
    const GroupMediaParcel unrouted = parcel(QStringLiteral("query"), std::nullopt);
    expectError([&] { GroupMediaWork::restore(unrouted.id(), text(GroupMediaWork(unrouted, 1, QStringLiteral("send")))); },
                QStringLiteral("Unbound group media work"));
}
