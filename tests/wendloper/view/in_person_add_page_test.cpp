// The in-person add page offscreen over two whole nodes on loopback: the search, a join through
// the connection panel, the code comparison, the added contact and the hand-off to the chat page;
// screenshots in English and Arabic.
#include "view/pages/pairing/in_person_add_page.h"
#include "view/pages/pairing/connection_panel.h"
#include "view/pages/pairing/in_person_route.h"

#include "pairing_lab.h"

#include "transport/hosting/in_person_hosting.h"
#include "transport/hub/transport_service.h"

using namespace wendloper;

namespace {

// Checks decideInPersonAdd as a plain function from state to view, with no node or page. Each row
// names the one body expected below the cards and the two flags that go with it.
TEST(InPersonAddDecisions, OneBodyBelowTheCards)
{
    struct Case {
        const char *name;
        InPersonAddState state;
        const char *body;
        bool waiting;
        bool unavailable;
    };
    // Every state starts from the defaults and sets only the fields its row is about, so a changed
    // default in InPersonAddState reaches all rows at once.
    const auto make = [](auto change) {
        InPersonAddState state;
        change(state);
        return state;
    };
    // Neighbouring rows often differ in one field. An open window alone gives noDevices without a
    // notice; adding requestedPeer, with no pairing running and nothing added, gives the same body
    // but unavailable. With added = 1 the peer counts as served, so the notice stays off.
    const Case cases[] = {
        {"starting", make([](auto &s) { s.starting = true; }), "progress", false, false},
        {"searching without candidates", make([](auto &s) { s.windowActive = true; }), "noDevices", false, false},
        {"searching with a candidate", make([](auto &s) { s.windowActive = true; s.candidates = 1; }), "candidates",
         false, false},
        {"requesting", make([](auto &s) { s.windowActive = true; s.requesting = true; s.requestedPeer = true; }),
         "progress", true, false},
        {"pairing before the request shows",
         make([](auto &s) { s.windowActive = true; s.requestedPeer = true; s.pairingInProgress = true; }), "progress",
         true, false},
        {"comparing", make([](auto &s) {
             // Only requests = 1 separates this row from the one before it: the visible request
             // replaces the progress body and ends the waiting.
             s.windowActive = true; s.requestedPeer = true; s.pairingInProgress = true; s.requests = 1;
         }), "cards", false, false},
        {"dropped without a contact", make([](auto &s) { s.windowActive = true; s.requestedPeer = true; }),
         "noDevices", false, true},
        {"added after the window", make([](auto &s) { s.added = 1; s.requestedPeer = true; }), "cards", false, false},
        {"stopped", make([](auto &) {}), "stopped", false, false},
        {"refused start", make([](auto &s) { s.failed = true; }), "stopped", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const InPersonAddView view = decideInPersonAdd(c.state);
        // The first flag that is set names the body, so a view with two bodies set would still
        // pass under the earlier name. "cards" means searching with no other body, which the row
        // "added after the window" expects even though windowActive is false.
        const QString body = view.progress          ? QStringLiteral("progress")
                             : view.stopped         ? QStringLiteral("stopped")
                             : view.candidatesShown ? QStringLiteral("candidates")
                             : view.noDevices       ? QStringLiteral("noDevices")
                             : view.searching       ? QStringLiteral("cards")
                                                    : QStringLiteral("none");
        EXPECT_EQ(body, QString::fromLatin1(c.body));
        EXPECT_EQ(view.waiting, c.waiting);
        EXPECT_EQ(view.unavailable, c.unavailable);
    }
}

class InPersonAddPageTest : public PairingLab {
public:
    // Looks the model up afresh through the page item. Null means the page is not there, which the
    // tests use to see that it has closed or been replaced.
    InPersonAddPageModel *page(int index)
    {
        QQuickItem *shownPage = item(index, "inPersonAdd");
        return shownPage ? shownPage->findChild<InPersonAddPageModel *>() : nullptr;
    }
    // Opens the page on node `index` and waits until its start has run.
    InPersonAddPageModel *open(int index)
    {
        // The future is kept but not awaited; the page's own state shows when the start has run.
        const wendl::Future<QVariant> shown = openInPersonAdd(node(index).ui);
        Q_UNUSED(shown);
        // A refused start never reaches searching, so unavailable ends the wait too. A timeout
        // fails the expectation but still returns, possibly with null, so callers assert the
        // pointer before using it.
        EXPECT_TRUE(runUntil([&] { return page(index) && (page(index)->searching() || page(index)->unavailable()); }));
        return page(index);
    }
    QString codeAt(int index) { return text(index, "pairing-card-code"); }
};

TEST_F(InPersonAddPageTest, WithoutForegroundOrCommunicationTheSearchStopsAndRetryStartsIt)
{
    struct Case {
        const char *name;
        // Both cases run on the same node, so mend has to undo spoil completely or the next case
        // would start with two obstacles.
        std::function<void(TestNode &)> spoil;
        std::function<void(TestNode &)> mend;
    };
    const std::vector<Case> cases{
        {"background", [](TestNode &n) { n.service().setUiForeground(false); },
         [](TestNode &n) { n.service().setUiForeground(true); }},
        {"communication not allowed", [](TestNode &n) { n.login.allowed = false; },
         [](TestNode &n) { n.login.allowed = true; }},
    };
    add();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil(node(0));
        InPersonAddPageModel *model = open(0);
        ASSERT_TRUE(model);
        EXPECT_TRUE(shown(0, "in-person-unavailable"));
        EXPECT_EQ(text(0, "in-person-unavailable"),
                  QStringLiteral("The code could not be compared. Keep the devices close and use a recent version "
                                 "of Wendloper on both."));
        EXPECT_TRUE(shown(0, "in-person-stopped"));
        EXPECT_EQ(text(0, "in-person-stopped-text"),
                  QStringLiteral("The search has stopped. Restart it when the other device is ready."));
        // A refused start opened no window, so there is no generation to report.
        EXPECT_FALSE(model->generation().has_value());

        c.mend(node(0));
        click(0, "in-person-retry");
        ASSERT_TRUE(runUntil([&] { return model->searching(); }));
        EXPECT_FALSE(shown(0, "in-person-unavailable"));
        EXPECT_TRUE(node(0).service().inPersonAdditionActive());
        EXPECT_EQ(text(0, "in-person-no-devices"),
                  QStringLiteral("No device is ready yet. Keep this page open on both devices."));
        EXPECT_TRUE(shown(0, "connection-options"));

        // Closing the page ends its window.
        QMetaObject::invokeMethod(item(0, "navigator"), "popPage");
        // Waiting for the page to go also keeps open() in the next case from finding this page's
        // model.
        ASSERT_TRUE(runUntil([&] { return page(0) == nullptr; }));
        EXPECT_FALSE(node(0).service().inPersonAdditionActive());
    }
}

TEST_F(InPersonAddPageTest, AJoinInTheWindowShowsOneCodeAndBothMatchesAddTheContact)
{
    add();
    // Node 1 runs in Arabic, so the English wording is compared on node 0 only; on node 1 the test
    // checks visibility, codes and model rows.
    add(u"ar");
    InPersonAddPageModel *atA = open(0);
    InPersonAddPageModel *atB = open(1);
    ASSERT_TRUE(atA && atB);
    EXPECT_TRUE(atA->noDevices());
    EXPECT_TRUE(atB->noDevices());
    grab(0, QStringLiteral("in_person_add_search_en.png"));
    grab(1, QStringLiteral("in_person_add_search_ar.png"));

    // A joins B through the panel the page opens.
    click(0, "connection-options");
    ASSERT_TRUE(runUntil([&] { return model<ConnectionPanelModel>(0) != nullptr; }));
    ConnectionPanelModel *panel = model<ConnectionPanelModel>(0);
    // The flag is shared with the slot so it stays valid however long the panel lives, and the
    // test can wait on it without touching a panel that may already be gone. Connecting before
    // startJoin ensures the signal is not missed.
    auto closeAsked = std::make_shared<bool>(false);
    QObject::connect(panel, &ConnectionPanelModel::closeRequested, panel, [closeAsked] { *closeAsked = true; });
    panel->setAddress(QStringLiteral("127.0.0.1:%1").arg(node(1).lanPort()));
    panel->startJoin();
    // The join closes the panel (its exit transition may still run offscreen).
    ASSERT_TRUE(runUntil([&] { return *closeAsked; }));
    // Only A started the join, yet each side must list exactly one request.
    ASSERT_TRUE(runUntil([&] { return atA->requestRows().size() == 1 && atB->requestRows().size() == 1; }));
    // The rows are in the model before the card text is necessarily on screen. Waiting for both
    // texts also gives the comparison below a meaning, since two empty strings would be equal.
    ASSERT_TRUE(runUntil([&] { return !codeAt(0).isEmpty() && !codeAt(1).isEmpty(); }));
    EXPECT_EQ(codeAt(0), codeAt(1));
    EXPECT_EQ(codeAt(0).size(), 6);
    EXPECT_EQ(text(0, "pairing-card-match"), QStringLiteral("Codes match"));
    EXPECT_EQ(text(0, "pairing-card-mismatch"), QStringLiteral("Codes differ"));
    grab(0, QStringLiteral("in_person_add_code_en.png"));
    grab(1, QStringLiteral("in_person_add_code_ar.png"));

    click(0, "pairing-card-match");
    click(1, "pairing-card-match");
    ASSERT_TRUE(runUntil([&] { return atA->addedRows().size() == 1 && atB->addedRows().size() == 1; }));
    EXPECT_EQ(text(0, "added-heading"), QStringLiteral("Contact added"));
    EXPECT_TRUE(shown(1, "added-heading"));
    EXPECT_TRUE(atA->requestRows().isEmpty());
    // One added row could be any contact; comparing with B's own id proves that A stored the right
    // one.
    const QString bId = node(1).contactIdOfSelf();
    EXPECT_EQ(atA->addedRows().front().toMap().value(QStringLiteral("id")).toString(), bId);

    // "Chat" once B is discovered with consent; it replaces the page and ends only A's window.
    ASSERT_TRUE(runUntil([&] { return atA->addedRows().front().toMap().value(QStringLiteral("chatEnabled")).toBool(); }));
    ASSERT_TRUE(item(0, "added-chat")->isEnabled());
    grab(0, QStringLiteral("in_person_add_added_en.png"));
    grab(1, QStringLiteral("in_person_add_added_ar.png"));
    click(0, "added-chat");
    // Both conditions together show a replacement: chat pushed on top would leave the page
    // findable. From here on atA belongs to a removed page and must not be used.
    ASSERT_TRUE(runUntil([&] { return item(0, "chat") != nullptr && page(0) == nullptr; }));
    EXPECT_FALSE(node(0).service().inPersonAdditionActive());
    EXPECT_TRUE(node(1).service().inPersonAdditionActive());

    // A later visit never shows B as added again.
    QMetaObject::invokeMethod(item(0, "navigator"), "popPage");
    ASSERT_TRUE(runUntil([&] { return item(0, "chat") == nullptr; }));
    // B is now a contact of A, but addedRows covers only what the current visit added, so the new
    // page starts empty.
    InPersonAddPageModel *again = open(0);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->addedRows().isEmpty());
    EXPECT_TRUE(again->noDevices());
}

TEST_F(InPersonAddPageTest, TheWindowRunsOutWithNothingAddedAndRetryOpensANewOne)
{
    add();
    InPersonAddPageModel *model = open(0);
    ASSERT_TRUE(model && model->searching());
    // Copied by value, because the retry below gives the same model another generation.
    const std::int64_t first = *model->generation();

    // Moves the test clock by exactly the window length, so the window expires without real
    // waiting and reaching the limit has to be enough.
    clock.advance(InPersonHosting::kInPersonWindow);
    ASSERT_TRUE(runUntil([&] { return model->stopped(); }));
    // Running out is no failure: no peer was asked, so the page stops without the notice, as in
    // the "stopped" row of the decision table.
    EXPECT_FALSE(model->unavailable());
    EXPECT_TRUE(shown(0, "in-person-retry"));

    click(0, "in-person-retry");
    ASSERT_TRUE(runUntil([&] { return model->searching(); }));
    // Dereferencing an empty optional is undefined, so its presence is asserted first. The next
    // check asks only for a different generation, not a larger one.
    ASSERT_TRUE(model->generation());
    EXPECT_NE(*model->generation(), first);
    EXPECT_TRUE(node(0).service().inPersonAdditionActive());
}

} // namespace
