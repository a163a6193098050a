// The verification page on two whole nodes over loopback: contacts that were never verified
// compare one code, "Codes match" on both makes each verified at the other, and both pages close
// as the requests leave. The page in light, dark and Arabic as PNGs, read right to left in Arabic.
#include "view/pages/pairing/pairing_dialog.h"
#include "view/pages/pairing/verification_page_model.h"

#include "pairing_lab.h"
#include "wendloper/view/page_pictures.h"

#include "transport/hub/transport_service.h"

using namespace wendloper;

namespace {

// Takes two nodes from a first conversation request to mutual verification, with node 0 as A and
// node 1 as B. connect() makes them contacts with consent only; A then asks for verification, and
// comparing() finds the request that each side opens its page on. The futures of the two pages are
// kept and not awaited, so that both pages are open together and their codes can be compared.
// Nearly every step is followed by runUntil(), because each node learns of the other's action only
// while the event loops run.
class VerificationPagesTest : public PairingLab {
public:
    QList<PeerConnectionRequest> requests(int index)
    {
        return node(index).service().bindableConnectionRequests().value();
    }
    std::optional<PeerConnectionRequest> comparing(int index)
    {
        // Gives nothing both before the compare stage is reached and after the request has left,
        // so the test uses it to wait for the start and to check the end.
        for (const PeerConnectionRequest &request : requests(index)) {
            if (request.inCompareStage()) {
                return request;
            }
        }
        return std::nullopt;
    }
    // B accepts A's conversation request: contacts with consent, no verified identity.
    void connect()
    {
        // Shared so that the connection proceeds while the loop below runs. B's request has to be
        // there before it can be accepted.
        const wendl::Future<bool> connected = wendl::share(node(0).service().connect(node(1).lanUrl()));
        ASSERT_TRUE(runUntil([&] { return connected.isReady() && !requests(1).isEmpty(); }));
        ASSERT_FALSE(connected.hasError());
        PeerConnectionRequest asked = requests(1).front();
        ASSERT_FALSE(finish(asked.accept()));
        // Consent is recorded on each node separately, so both are awaited, along with the
        // requests disappearing from both lists.
        ASSERT_TRUE(runUntil([&] {
            return requests(0).isEmpty() && requests(1).isEmpty() &&
                   node(0).service().hasConversationConsent(node(1).contactIdOfSelf()) &&
                   node(1).service().hasConversationConsent(node(0).contactIdOfSelf());
        }));
    }
};

TEST_F(VerificationPagesTest, CodesMatchOnBothNodesVerifiesEachAtTheOtherAndClosesThePages)
{
    add();
    add(u"ar");
    // An ASSERT inside connect() leaves only connect(); the wrapper stops the test as well.
    ASSERT_NO_FATAL_FAILURE(connect());
    const QString aId = node(0).contactIdOfSelf();
    const QString bId = node(1).contactIdOfSelf();
    // Consent alone must not count as verification, or the final checks would hold from the start.
    ASSERT_FALSE(node(0).service().hasVerifiedIdentity(bId));
    ASSERT_FALSE(node(1).service().hasVerifiedIdentity(aId));

    const wendl::Future<void> asked = wendl::share(node(0).service().requestVerification(bId));
    ASSERT_TRUE(runUntil([&] { return comparing(0) && comparing(1); }));
    // The future becomes ready when the page closes. Awaiting it here would block before the
    // second page could open.
    const wendl::Future<void> pageA = wendl::share(showPairingDialog(item(0, "first"), *comparing(0)));
    const wendl::Future<void> pageB = wendl::share(showPairingDialog(item(1, "first"), *comparing(1)));
    ASSERT_TRUE(runUntil([&] { return shown(0, "verification-match") && shown(1, "verification-match"); }));
    const auto pageModel = [&](int index) {
        QQuickItem *page = item(index, "verification-page");
        // Null when the page is missing or its model is of another type, which the ASSERT on both
        // models catches.
        return page ? qobject_cast<VerificationPageModel *>(page->property("model").value<QObject *>()) : nullptr;
    };
    VerificationPageModel *modelA = pageModel(0);
    VerificationPageModel *modelB = pageModel(1);
    ASSERT_TRUE(modelA && modelB);
    EXPECT_EQ(modelA->code(), modelB->code());
    EXPECT_EQ(modelA->code().size(), 6);
    for (int index : {0, 1}) {
        // The push animates on the real clock.
        ASSERT_TRUE(wendl::test::waitInEventLoop(
            [&] { return !item(index, "navigator")->property("busy").toBool(); }, 20000, 10));
        // The languages match those the nodes were added with: node 0 in English, node 1 in
        // Arabic.
        test::grabPageModes(*window(index), *qmlEngine(item(index, "verification-page")),
                            QStringLiteral("verification"), index == 0 ? QStringLiteral("en") : QStringLiteral("ar"));
    }

    click(0, "verification-match");
    // The click may still be in progress or may already have moved the request on, so either state
    // is accepted.
    EXPECT_TRUE(modelA->working() || !comparing(0));
    click(1, "verification-match");
    ASSERT_TRUE(runUntil([&] {
        return node(0).service().hasVerifiedIdentity(bId) && node(1).service().hasVerifiedIdentity(aId);
    }));
    ASSERT_TRUE(runUntil([&] { return pageA.isReady() && pageB.isReady(); }));
    // The futures can be ready while the pages are still sliding out, so the items are awaited
    // separately.
    EXPECT_TRUE(runUntil([&] { return !item(0, "verification-page") && !item(1, "verification-page"); }));
    EXPECT_FALSE(comparing(0));
    EXPECT_FALSE(comparing(1));
    EXPECT_TRUE(runUntil([&] { return asked.isReady(); }));
    EXPECT_FALSE(asked.hasError());
}

} // namespace
