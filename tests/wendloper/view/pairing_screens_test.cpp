// The pairing card, the pairing dialog, the verification page and the verification badge,
// offscreen over two whole nodes (TestNode) joined over loopback on one manual clock. Requests
// come from the nodes' own transport or, for the states a test must hold still, from the public
// constructor placed in node A's list of pending requests. Screenshots in English and Arabic.
#include "view/pages/pairing/pairing_card_model.h"
#include "view/pages/pairing/pairing_decisions.h"
#include "view/pages/pairing/pairing_dialog.h"
#include "view/pages/pairing/verification_page_model.h"
#include "view/pages/pairing/verification_status_model.h"

#include "app/shell/stack_navigator.h"
#include "controller/app_service_context.h"
#include "controller/locale_controller.h"
#include "controller/theme_controller.h"
#include "l10n/generated/app_localizations.h"
#include "testing/contact_fingerprints.h"
#include "testing/counting_time_source.h"
#include "testing/fake_preference_store.h"
#include "testing/fake_transport_ports.h"
#include "testing/mesh_stranger.h"
#include "testing/test_node.h"
#include "testing/transport_service_test_access.h"
#include "transport/pairing/pairing_broker.h"

#include "core/errors.h"
#include "crypto/crypto.h"
#include "crypto/random.h"
#include "identity/discovery_identity.h"
#include "mesh/mesh_router.h"
#include "platform/in_memory_service_bus.h"
#include "support/async_test_support.h"
#include "support/mesh_link_hub.h"
#include "support/mesh_memory_node.h"
#include "support/quick_items.h"
#include "wendloper/view/window_picture.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace wendloper;
using wendl::test::run;
using wendl::test::settle;

namespace {

// Tests pairing on two levels: decision functions fed with constructed requests, and the real QML
// in a window over the first of two running nodes. makeRequest serves both levels; its actions
// count their calls in a Calls record, which can also make them fail or run a step after them. A
// screen test calls mount first, then builds a card, or lists a request with pend and opens its
// dialog with show. Taking the request off the list with drop closes what is open for it. The
// nodes' clock moves only in runUntil, while animations are awaited in real time.
const std::shared_ptr<const AppLocalizations> kTexts = lookupAppLocalizations(u"en");

// What a constructed request's actions were asked to do.
struct Calls {
    int accept = 0;
    int reject = 0;
    int block = 0;
    int reset = 0;
    int confirm = 0;
    // A failing action still counts its call and runs `after` before it throws, so a failed reject
    // leaves reject at 1.
    bool fail = false;
    // Runs after each action, with its name.
    std::function<void(const QString &)> after;
};

// The defaults describe an incoming request from an anonymous peer with nothing else special about
// it. Tests name only the flags that differ. Designated initializers must follow the order of
// declaration, so moving a field here can break callers such as {.inPerson = true, .compare =
// true}.
struct Kind {
    bool anonymous = true;
    bool inPerson = false;
    bool legacy = false;
    bool connectOnly = false;
    bool outgoing = false;
    bool compare = false;
};

// Without a `calls` argument each request gets a fresh record, so its counts cannot mix with those
// of another request. The code 123456 and the peer id b0b are the same for all requests made here.
PeerConnectionRequest makeRequest(Kind kind, std::shared_ptr<Calls> calls = std::make_shared<Calls>(),
                                  QString name = QStringLiteral("Bob"))
{
    // Builds one action from the counter it raises and the name it reports: action(&Calls::reset,
    // "reset") adds one to calls->reset and hands "reset" to `after`. The shared pointer is copied
    // into the action, so the record lives at least as long as the request that holds it.
    const auto action = [calls](int Calls::*counter, QString what) -> PeerConnectionRequest::Action {
        return [calls, counter, what]() -> QCoro::Task<> {
            ++((*calls).*counter);
            if (calls->after) {
                calls->after(what);
            }
            if (calls->fail) {
                wendl::raise<wendl::StateError>("Contact unavailable");
            }
            // Makes the lambda a coroutine. An error raised above is then kept in the task and
            // meets whoever awaits it, instead of leaving the call itself.
            co_return;
        };
    };
    // The arguments go by position, with flags and actions mixed. Neighbouring ones share a type,
    // so two swapped flags or actions would still compile and only show up as wrong expectations.
    return PeerConnectionRequest(action(&Calls::accept, QStringLiteral("accept")), kind.anonymous,
                                 action(&Calls::block, QStringLiteral("block")), QStringLiteral("123456"),
                                 QStringLiteral("b0b"), kind.inPerson, kind.legacy, std::move(name), kind.connectOnly,
                                 kind.outgoing, action(&Calls::reject, QStringLiteral("reject")),
                                 action(&Calls::reset, QStringLiteral("reset")), kind.compare,
                                 action(&Calls::confirm, QStringLiteral("confirm")), false);
}

// ---- Decisions ----

TEST(PairingDecisions, CardFollowsTheRequestKindAndItsSignals)
{
    // `kind` and `working` are the inputs of a row; the fields after them are the view expected
    // for it.
    struct Case {
        const char *name;
        Kind kind;
        bool working;
        bool avatar;
        int titleMaxLines;
        bool hintLine;
        PairingCardView::Actions actions;
        bool consent;
        const char *rejectKey;
        bool block;
        bool compareButtons;
    };
    using A = PairingCardView::Actions;
    // The plain request shows the conversation buttons until it is started; then it changes to the
    // list with Cancel and Block. The last two rows are the same older peer before and after
    // confirming: the comparison buttons disappear while it works, and Cancel stays. Block is
    // missing from all three rows that concern a comparison.
    const Case cases[] = {
        {"incoming consent", {}, false, true, 3, false, A::Conversation, false, "", false, false},
        {"incoming consent, started", {}, true, true, 3, false, A::List, false, "cancel", true, false},
        {"outgoing", {.outgoing = true}, true, false, 0, true, A::List, false, "cancel", true, false},
        {"outgoing, failed", {.outgoing = true}, false, false, 0, true, A::List, false, "cancel", true, false},
        {"in-person code", {.inPerson = true, .compare = true}, false, false, 0, true, A::List, false, "cancel", false,
         true},
        {"older peer", {.legacy = true}, false, false, 0, true, A::List, false, "cancel", false, true},
        {"older peer, confirming", {.legacy = true}, true, false, 0, true, A::List, false, "cancel", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PairingCardView view = decidePairingCard(makeRequest(c.kind), c.working, false, {}, *kTexts);
        EXPECT_EQ(view.avatar, c.avatar);
        EXPECT_EQ(view.titleMaxLines, c.titleMaxLines);
        EXPECT_EQ(view.hintLine, c.hintLine);
        // The hint line and the folded explanation exclude each other, so one column of the table
        // covers both.
        EXPECT_EQ(view.explanation, !c.hintLine);
        EXPECT_EQ(view.actions, c.actions);
        EXPECT_EQ(view.consentAction, c.consent);
        EXPECT_EQ(view.rejectKey, QString::fromLatin1(c.rejectKey));
        EXPECT_EQ(view.block, c.block);
        EXPECT_EQ(view.compareButtons, c.compareButtons);
        EXPECT_EQ(view.waitingLine, c.working);
    }
    // An incoming connect-only request that is not working yet, with the buttons of the list.
    const PairingCardView ignored =
        decidePairingCard(makeRequest({.inPerson = true}), false, false, {}, *kTexts);
    // Compared with the in-person row of the table, only `compare` is off here. That is enough to
    // turn "cancel" into "ignoreConversation" and to bring in the consent action.
    EXPECT_EQ(ignored.rejectKey, QStringLiteral("ignoreConversation"));
    EXPECT_TRUE(ignored.consentAction);
    // Without actions only the waiting line remains, and a given hint replaces the card's own.
    PairingCardOptions bare{false, false, false, QStringLiteral("own hint")};
    // Working and failed are both passed as true, and both lines are expected at once: neither
    // hides the other. The code is left out although the request carries one.
    const PairingCardView page = decidePairingCard(makeRequest({.legacy = true}), true, true, bare, *kTexts);
    EXPECT_EQ(page.actions, A::None);
    EXPECT_TRUE(page.waitingLine);
    EXPECT_TRUE(page.failure);
    EXPECT_FALSE(page.code);
    EXPECT_EQ(page.hint, QStringLiteral("own hint"));
}

TEST(PairingDecisions, TitlesAndHints)
{
    // U+2068 and U+2069 are Unicode's first strong isolate and its closing mark. They let the name
    // keep its own writing direction without reordering the words around it, so the titles are
    // expected to hold the wrapped name and not the bare one.
    const QString isolated = QChar(0x2068) + QStringLiteral("Bob") + QChar(0x2069);
    EXPECT_EQ(decidePairingCard(makeRequest({.legacy = true}), false, false, {}, *kTexts).title,
              kTexts->verificationRequestTitle(isolated));
    EXPECT_EQ(decidePairingCard(makeRequest({.connectOnly = true}), false, false, {}, *kTexts).title,
              kTexts->conversationConnectTitle(isolated));
    EXPECT_EQ(decidePairingCard(makeRequest({.outgoing = true}), false, false, {}, *kTexts).title,
              kTexts->conversationOutgoingTitle(isolated));
    EXPECT_EQ(decidePairingCard(makeRequest({}), false, false, {}, *kTexts).title,
              kTexts->conversationRequestTitle(isolated));
    // An older peer's hint is two paragraphs with a blank line between them. The second is the
    // same instruction that a plain comparison gets alone.
    EXPECT_EQ(pairingCardHint(makeRequest({.legacy = true}), *kTexts),
              kTexts->legacyPairingHint() + QStringLiteral("\n\n") + kTexts->pairingInstructions());
    EXPECT_EQ(pairingCardHint(makeRequest({.compare = true}), *kTexts), kTexts->pairingInstructions());
    // With both flags set, the in-person hint wins over the general comparison text.
    EXPECT_EQ(pairingCardHint(makeRequest({.inPerson = true, .compare = true}), *kTexts),
              kTexts->inPersonCompareHint());
    EXPECT_EQ(pairingCardHint(makeRequest({.outgoing = true}), *kTexts), kTexts->conversationOutgoingHint());
    EXPECT_EQ(pairingCardHint(makeRequest({}), *kTexts), kTexts->conversationConsentHint());
    // The page keeps the older peer's first paragraph but ends with a sentence that names the
    // person, where the card ends with the instructions.
    EXPECT_EQ(VerificationPageModel::pageHint(makeRequest({.legacy = true}), *kTexts),
              kTexts->legacyPairingHint() + QStringLiteral("\n\n") + kTexts->verifyPersonHint(isolated));
}

// The function under test gets a predicate that says whether a line fits, so no font is needed
// here. "123 456" has seven characters: a limit of 7 keeps it on one line, 6 breaks it into groups
// of three, and 2 into pairs. A limit of 0 fits nothing and still gives one digit a line, so the
// splitting has to stop there.
TEST(PairingDecisions, CodeLinesBreakOnlyWhereTheyMustAndAreReadDigitByDigit)
{
    struct Case {
        const char *name;
        QString code;
        int fitting;
        QStringList lines;
    };
    const Case cases[] = {
        {"wide", QStringLiteral("123456"), 7, {QStringLiteral("123 456")}},
        {"narrow", QStringLiteral("123456"), 6, {QStringLiteral("123"), QStringLiteral("456")}},
        {"very large text", QStringLiteral("123456"), 2,
         {QStringLiteral("12"), QStringLiteral("34"), QStringLiteral("56")}},
        {"one digit a line", QStringLiteral("1234"), 0,
         {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4")}},
        {"other lengths stay whole", QStringLiteral("12345"), 5, {QStringLiteral("12345")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int fitting = c.fitting;
        EXPECT_EQ(verificationCodeLines(c.code, [fitting](const QString &line) { return line.size() <= fitting; }),
                  c.lines);
    }
    EXPECT_EQ(spokenVerificationCode(QStringLiteral("123456")), QStringLiteral("1 2 3 4 5 6"));
}

TEST(PairingDecisions, VerificationActionsGoSideBySideOnlyWhenLowerAndTheStackTooTall)
{
    // One line of 20 per 100 pixels of width.
    const auto textHeight = [](const QString &label, double lineWidth) {
        // A letter counts as 10 wide and a line as 20 high, so "abcd" is 40 wide. It takes one
        // line of 20 from a width of 40 upwards, and three lines, 60 high, from about 13.4 up to
        // just under 20.
        return 20.0 * std::ceil(label.size() * 10.0 / lineWidth);
    };
    const QString word = QStringLiteral("abcd");
    struct Case {
        const char *name;
        double width;
        double height;
        double measured;
        bool side;
    };
    // The stack of 120 is kept at a page height of 240, twice its own, and given up one pixel
    // below that. In the narrow row the labels wrap to 60, and 60 + 24 = 84 is still lower than
    // the stack.
    const Case cases[] = {
        // Each label at full width: 20 + 24 = 44 -> 56; stacked 120. Side: 56.
        {"tall page", 400, 240, 120, false},
        {"short page", 400, 239, 56, true},
        // Half width holds a third of a label a line: side 3 lines -> 84 < stacked 8 + 56 + 56.
        {"narrow", 100, 100, 84, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VerificationActionsMeasure measure = measureVerificationActions(textHeight, word, word, c.width, c.height);
        // The height belongs to the arrangement that was chosen: 120 for the stack in the first
        // row, 56 for the single row of buttons in the second.
        EXPECT_DOUBLE_EQ(measure.height, c.measured);
        EXPECT_EQ(measure.sideBySide, c.side);
    }
    // Side by side is no lower than the stack: stacked.
    const auto tall = [](const QString &, double lineWidth) { return lineWidth < 100 ? 400.0 : 10.0; };
    // Half of a width of 200 leaves each label less than 100, where it counts as 400 high; at full
    // width it is 10. The page is low, but that alone must not bring the buttons side by side.
    EXPECT_FALSE(measureVerificationActions(tall, word, word, 200, 100).sideBySide);
    // The fixed layout needs the actions, 32 and the code's viewport; otherwise the page scrolls.
    EXPECT_TRUE(decideVerificationLayout({56, true}, 60, 148).fixedActions);
    // The numbers just meet: 56 for the actions, 32 and 60 for the viewport make 148.
    EXPECT_TRUE(decideVerificationLayout({56, true}, 60, 148).sideBySide);
    EXPECT_EQ(decideVerificationLayout({56, true}, 60, 147).fixedActions, false);
    // One pixel less and the page scrolls. The side by side arrangement is dropped with it,
    // although the measure passed in still asks for it.
    EXPECT_EQ(decideVerificationLayout({56, true}, 60, 147).sideBySide, false);
}

// The badge's rows show an order of precedence. An unknown contact gets no badge whatever else is
// true, a pending request comes before the verified state, and only then does verified or
// unverified decide.
TEST(PairingDecisions, BadgeAndVerificationOffer)
{
    struct Case {
        bool known;
        bool pending;
        bool verified;
        bool shown;
        const char *key;
    };
    const Case cases[] = {
        {false, true, true, false, ""},
        {true, true, true, true, "verificationSent"},
        {true, true, false, true, "verificationSent"},
        {true, false, true, true, "verifiedContact"},
        {true, false, false, true, "unverifiedContact"},
    };
    for (const Case &c : cases) {
        const VerificationStatusView view = decideVerificationStatus(c.known, c.pending, c.verified);
        EXPECT_EQ(view.shown, c.shown) << c.key;
        EXPECT_EQ(view.labelKey, QString::fromLatin1(c.key));
    }
    EXPECT_TRUE(verificationOffered(true, false));
    EXPECT_FALSE(verificationOffered(false, false));
    EXPECT_FALSE(verificationOffered(true, true));
    // A null answer is a value of its own and not an error. The test of differing codes further
    // down shows what a dismissal leads to: the request is rejected.
    EXPECT_EQ(parseMismatchAnswer(QString()), MismatchAnswer::dismissed);
    EXPECT_EQ(parseMismatchAnswer(QStringLiteral("reset")), MismatchAnswer::reset);
}

// ---- Screens ----

class PairingScreens : public ::testing::Test {
public:
    // How far the manual clock moves per turn of runUntil. Its timeouts are counted in these steps
    // and not in real time, so the default ten seconds are at most 1000 steps.
    static constexpr wendl::Micros kStep = std::chrono::milliseconds(10);

    // Starts both nodes before the test body runs. They share the clock and the service bus, so
    // they see the same time and can find each other, while the folder, the stores and the random
    // device id belong to each node alone.
    PairingScreens()
    {
        for (int index = 0; index < 2; ++index) {
            auto slot = std::make_unique<Slot>();
            const QChar letter(char16_t(u'A' + index));
            TestNodeSetup setup;
            setup.folder = QDir(root_.path()).filePath(QString(letter));
            setup.name = QStringLiteral("Node-") + letter;
            setup.deviceId = QString::fromLatin1(wendl::crypto::randomBytes(6).toHex());
            setup.time = &time;
            setup.secureStore = &slot->secureStore;
            setup.preferences = &slot->preferences;
            setup.serviceBus = &bus;
            slot->node = run(TestNode::create(setup));
            // The slot is listed before the start, because node(index) finds it in this list.
            slots_.push_back(std::move(slot));
            // finish answers a text only when something went wrong, so a value here means failure.
            // ADD_FAILURE is used because a fatal assertion returns from its function, which
            // GoogleTest does not support in a constructor.
            if (finish(node(index).start())) {
                ADD_FAILURE() << "node " << index << " did not start";
            }
        }
    }
    // Takes the screen down before the nodes, because cards and pages use node A's services. The
    // nodes are stopped last, with finish still turning the event loop and the clock for them.
    ~PairingScreens() override
    {
        for (QPointer<QObject> &card : cards_) {
            // Null if the test has deleted the card already, and deleting null does nothing.
            delete card.data();
        }
        if (slots_.size() > 0) {
            // Node A runs on until it is stopped below, so it gets its own navigator and notices
            // back before the ones it was lent are destroyed.
            node(0).ui.attachNavigator(&node(0).navigator);
            node(0).ui.attachMessenger(&node(0).notices);
        }
        navigator_.reset();
        window_.reset();
        engine_.reset();
        scope_.reset();
        for (auto &slot : slots_) {
            // A node that failed to start is not running and has nothing to stop.
            if (slot->node->running()) {
                finish(slot->node->stop(), std::chrono::seconds(30));
            }
        }
    }

    TestNode &node(int index) { return *slots_[index]->node; }

    // Asks `done` before looking at the time: a condition that already holds moves the clock not
    // at all, and even a timeout of zero gets one try. Running out of time only answers false, so
    // the caller has to assert the result.
    bool runUntil(const std::function<bool()> &done, wendl::Micros timeout = std::chrono::seconds(10))
    {
        for (wendl::Micros moved{0};; moved += kStep) {
            settle();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            settle();
            if (done()) {
                return true;
            }
            if (moved >= timeout) {
                return false;
            }
            clock.advance(kStep);
        }
    }
    // Reduces a task to its outcome: nothing when it succeeded, the error's message when it
    // failed, and "pending" when the time ran out first. A value therefore means failure in each
    // case. What the task itself returned is dropped.
    template<typename T>
    std::optional<QString> finish(QCoro::Task<T> task, wendl::Micros timeout = std::chrono::seconds(20))
    {
        wendl::Future<T> future = wendl::share(std::move(task));
        if (!runUntil([&] { return future.isReady(); }, timeout)) {
            return QStringLiteral("pending");
        }
        return future.hasError() ? std::optional<QString>(wendl::exceptionMessage(future.error())) : std::nullopt;
    }
    // Popups and pages open and close with animations that run on the real clock: waits for the
    // state they lead to, up to a generous limit.
    bool animated(const std::function<bool()> &done)
    {
        // Leaves the manual clock alone, so the nodes' own timeouts do not run down while a popup
        // fades.
        return wendl::test::waitInEventLoop(
            [&] {
                settle();
                // Objects given to deleteLater are removed here explicitly, so a QPointer to a
                // closed popup turns null while the test is still waiting.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return done();
            },
            20000, 10);
    }
    // Lets the screen take its new state: posted events, deferred steps, a frame.
    void frame()
    {
        // The condition never holds, so the call always uses its full 30 ms, which is three steps
        // of the clock. Its false answer is expected and ignored.
        runUntil([] { return false; }, std::chrono::milliseconds(30));
        // Popped pages and closed popups are deleted later.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        settle();
    }

    // The application frame over node A's services: a stack whose first page is empty.
    void mount(const char16_t *locale = u"en", int width = 420, int height = 760)
    {
        // Qt Quick Controls takes its style when it is first loaded, so this comes before any QML
        // is created.
        QQuickStyle::setStyle(QStringLiteral("Material"));
        scope_ = std::make_unique<AppServiceContext>(node(0).services());
        engine_ = std::make_unique<QQmlEngine>();
        // Set before the window is created, so that the first layout already has the right
        // direction.
        LocaleController::of(*engine_)->setLocale(AppLocale(locale));
        // The services have to be in the context before the component is created, because models
        // that QML builds look for them there.
        AppServiceContext::provide(*engine_->rootContext(), scope_.get());
        QQmlComponent component(engine_.get());
        component.setData(QStringLiteral("import QtQuick\nimport QtQuick.Controls\nimport Wendloper\n"
                                         "ApplicationWindow { width: %1; height: %2; visible: true\n"
                                         "  NavigatorStack { id: stack; anchors.fill: parent\n"
                                         "    LayoutMirroring.enabled: Localization.rightToLeft\n"
                                         "    LayoutMirroring.childrenInherit: true\n"
                                         "    initialItem: Item { objectName: \"first\" } } }\n")
                              .arg(width)
                              .arg(height)
                              .toUtf8(),
                          QUrl(QStringLiteral("qrc:/Wendloper/pairing_screens_test.qml")));
        window_.reset(qobject_cast<QQuickWindow *>(component.create()));
        ASSERT_NE(window_, nullptr) << component.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        navigator_ = std::make_unique<StackNavigator>(*window_->contentItem(), *item("navigator"));
        // From here on node A opens its pages in this window and sends its notices to `messenger`.
        // The destructor undoes both.
        node(0).ui.attachNavigator(navigator_.get());
        node(0).ui.attachMessenger(&messenger);
    }
    // The first visible item of that name, else the first of that name.
    static QQuickItem *findShown(QQuickItem *root, const QString &name)
    {
        // The search goes depth first, and a name can occur more than once, for example on a page
        // that is leaving and on its successor. A visible item ends the search; the first hidden
        // one is only remembered. Tests can therefore tell a hidden item from a missing one,
        // though shown() answers false for both.
        QQuickItem *first = nullptr;
        std::function<QQuickItem *(QQuickItem *)> visit = [&](QQuickItem *at) -> QQuickItem * {
            if (at->objectName() == name) {
                if (at->isVisible()) {
                    return at;
                }
                first = first ? first : at;
            }
            for (QQuickItem *child : at->childItems()) {
                if (QQuickItem *found = visit(child)) {
                    return found;
                }
            }
            return nullptr;
        };
        QQuickItem *found = root ? visit(root) : nullptr;
        return found ? found : first;
    }
    QQuickItem *item(const QString &name) const { return window_ ? findShown(window_->contentItem(), name) : nullptr; }
    QQuickItem *item(const char *name) const { return item(QString::fromLatin1(name)); }
    QQuickItem *in(QQuickItem *root, const char *name) const { return findShown(root, QString::fromLatin1(name)); }
    bool shown(QQuickItem *found) const { return found && found->isVisible(); }
    // The open popup of that name, else the last one not yet deleted.
    QObject *popup(const char *name) const
    {
        if (!window_) {
            return nullptr;
        }
        QObject *last = nullptr;
        // Popups are objects and not items, so findShown cannot see them and the search goes
        // through the QObject children. A closed popup can stay there until its deletion is
        // carried out, which is why an open one is preferred.
        for (QObject *found : window_->contentItem()->findChildren<QObject *>(QString::fromLatin1(name))) {
            if (found->property("visible").toBool()) {
                return found;
            }
            last = found;
        }
        return last;
    }
    bool popupOpen(const char *name) const
    {
        QObject *found = popup(name);
        return found && found->property("visible").toBool();
    }
    void click(QQuickItem *button)
    {
        ASSERT_TRUE(button);
        // Emits the button's signal directly instead of sending mouse events. It works wherever
        // the button stands and whatever covers it, but it shows nothing about whether a pointer
        // could reach it or whether it is enabled.
        ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
        frame();
    }
    void answer(const char *choice)
    {
        // The dialog may be deleted while its closing is awaited. The pointer then turns null,
        // which counts as closed below.
        QPointer<QObject> dialog = popup("pairing-choice-dialog");
        ASSERT_TRUE(dialog);
        QQuickItem *contentItem = dialog->property("contentItem").value<QQuickItem *>();
        // The search starts at the parent of the content, so that buttons standing beside the
        // content are found as well as those inside it.
        QQuickItem *button = contentItem && contentItem->parentItem()
                                 ? wendl::test::findItem(contentItem->parentItem(), QStringLiteral("pairing-choice-") +
                                                                                       QString::fromLatin1(choice))
                                 : nullptr;
        click(button);
        EXPECT_TRUE(animated([&] { return !dialog || !dialog->property("visible").toBool(); }));
        frame();
    }

    // A card for `request` on the window, as a screen places it.
    QQuickItem *card(PeerConnectionRequest request, double width = 380)
    {
        // The card is created in the navigator's context. That context lies below the root context
        // which mount gave the scope to, so the card's model can find node A's services.
        QQmlComponent component(engine_.get(), QUrl(QStringLiteral("qrc:/Wendloper/qml/pages/pairing/PairingCard.qml")));
        QObject *created = component.isReady()
                               ? component.createWithInitialProperties({{QStringLiteral("width"), width}},
                                                                       qmlContext(item("navigator")))
                               : nullptr;
        auto *cardItem = qobject_cast<QQuickItem *>(created);
        EXPECT_TRUE(cardItem) << component.errorString().toStdString();
        // A component that did not load gives null here, and the expectation above has printed its
        // errors.
        if (!cardItem) {
            return nullptr;
        }
        // Under the stack, which mirrors its pages in a right-to-left locale.
        cardItem->setParentItem(item("first"));
        cardItem->setZ(10);
        // The parent item set above only places the card on the screen and does not own it. The
        // list lets the destructor delete it, and a test may delete it earlier.
        cards_.push_back(cardItem);
        // The request is set once the card stands in the window; callers get the card back after a
        // frame with it.
        model(cardItem)->setRequest(std::move(request));
        frame();
        return cardItem;
    }
    static PairingCardModel *model(QQuickItem *cardItem)
    {
        return qobject_cast<PairingCardModel *>(cardItem->property("model").value<QObject *>());
    }

    // Places the request in node A's list of pending requests.
    void pend(const PeerConnectionRequest &request)
    {
        // Works on a copy and writes the whole list back, so that observers of the bindable
        // property learn of the change.
        QList<PeerConnectionRequest> list = node(0).service().bindableConnectionRequests().value();
        list.append(request);
        node(0).service().bindableConnectionRequests().setValue(list);
    }
    void drop(const PeerConnectionRequest &request)
    {
        QList<PeerConnectionRequest> list = node(0).service().bindableConnectionRequests().value();
        // Requests are compared by equality, so the copy a test holds takes away the copy in the
        // list. Removing one that has already left changes nothing.
        list.removeAll(request);
        node(0).service().bindableConnectionRequests().setValue(list);
    }
    bool pending(const PeerConnectionRequest &request)
    {
        return node(0).service().bindableConnectionRequests().value().contains(request);
    }
    wendl::Future<void> show(const PeerConnectionRequest &request)
    {
        // Sharing the task lets the dialog run on while the test works with it. The future stays
        // unfinished as long as the dialog is open, so it doubles as the sign that the dialog has
        // closed.
        wendl::Future<void> done = wendl::share(showPairingDialog(item("first"), request));
        frame();
        return done;
    }

    void grab(const QString &name)
    {
        frame();
        const QImage image = test::redrawnGrab(*window_);
        const QString folder = QStringLiteral(WENDL_SCREENSHOT_DIR);
        ASSERT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(image.save(QDir(folder).filePath(name))) << name.toStdString();
    }

    // Declared ahead of `slots_`, as are `time` and `bus`: members are destroyed in reverse order,
    // and the nodes hold pointers to all of them.
    wendl::ManualTimeSource clock;
    CountingTimeSource time{clock};
    wendl::InMemoryServiceBus bus;
    TestNodeNotices messenger;

    // These four stand in the order mount fills them, and the destructor resets them the other way
    // round. The navigator works on the window's items, the window comes from the engine, and the
    // engine's context points at the scope.
    std::unique_ptr<AppServiceContext> scope_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> window_;
    std::unique_ptr<StackNavigator> navigator_;

private:
    struct Slot {
        FakeSecureStore secureStore;
        FakePreferenceStore preferences;
        std::unique_ptr<TestNode> node;
    };
    // Stands before `slots_` so that the folder outlives the nodes that keep their files in it.
    QTemporaryDir root_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<QPointer<QObject>> cards_;
};

// Node A connects to node B, so B lists an incoming request and A an outgoing one. Only node A has
// a window, so the cards of both requests are built there, one after the other.
TEST_F(PairingScreens, RealRequestsOfTwoNodesOverLoopback)
{
    mount();
    // Shared and not awaited, because the connection can only make progress while runUntil below
    // turns the event loop and the clock.
    wendl::Future<bool> connected = wendl::share(node(0).service().connect(node(1).lanUrl()));
    const auto incoming = [&] { return node(1).service().bindableConnectionRequests().value(); };
    const auto outgoing = [&] { return node(0).service().bindableConnectionRequests().value(); };
    ASSERT_TRUE(runUntil([&] { return connected.isReady() && !incoming().isEmpty(); }));

    // The asked side: avatar, a title of at most three lines, no hint line, the three buttons and
    // the folded explanation.
    QQuickItem *asked = card(incoming().front());
    ASSERT_TRUE(asked);
    EXPECT_TRUE(shown(in(asked, "pairing-card-avatar")));
    QQuickItem *title = in(asked, "pairing-card-title");
    EXPECT_EQ(title->property("maximumLineCount").toInt(), 3);
    // The title contains a name that comes from the other device. As plain text, any tags in it
    // stay letters and are not rendered.
    EXPECT_EQ(title->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_FALSE(shown(in(asked, "pairing-card-hint")));
    EXPECT_TRUE(shown(in(asked, "pairing-conversation-actions")));
    EXPECT_TRUE(shown(in(asked, "pairing-card-why")));
    EXPECT_FALSE(shown(in(asked, "pairing-card-why-text")));
    click(in(asked, "pairing-card-why-toggle"));
    EXPECT_TRUE(shown(in(asked, "pairing-card-why-text")));
    // A rebuilt card of the same request keeps it open; another request's card does not.
    delete asked;
    QQuickItem *rebuilt = card(incoming().front());
    EXPECT_TRUE(shown(in(rebuilt, "pairing-card-why-text")));
    // The new card has a new model, so the open state must be kept outside both, under this key.
    // It is built from the request's identity in hexadecimal, which is the same for each copy of
    // one request.
    EXPECT_EQ(model(rebuilt)->explanationKey(),
              QStringLiteral("request-explanation-") +
                  QString::number(quintptr(incoming().front().identity()), 16));
    delete rebuilt;

    // The asking side answered already: it waits, with Cancel and Block.
    ASSERT_TRUE(runUntil([&] { return !outgoing().isEmpty(); }));
    EXPECT_TRUE(outgoing().front().outgoing());
    QQuickItem *asking = card(outgoing().front());
    EXPECT_TRUE(shown(in(asking, "pairing-card-waiting")));
    EXPECT_TRUE(shown(in(asking, "pairing-card-reject")));
    EXPECT_EQ(in(asking, "pairing-card-reject")->property("text").toString(), kTexts->cancel());
    EXPECT_TRUE(shown(in(asking, "pairing-card-block")));
    EXPECT_FALSE(shown(in(asking, "pairing-card-start")));
}

TEST_F(PairingScreens, StartingWaitsAndAFailedActionSaysOutOfReach)
{
    mount();
    auto calls = std::make_shared<Calls>();
    QQuickItem *shownCard = card(makeRequest({}, calls));
    PairingCardModel *cardModel = model(shownCard);
    ASSERT_TRUE(shown(in(shownCard, "pairing-action-start")));
    // The action succeeds, but nothing takes the request away, so the card has to go on waiting.
    cardModel->accept();
    frame();
    EXPECT_EQ(calls->accept, 1);
    EXPECT_FALSE(shown(in(shownCard, "pairing-conversation-actions")));
    EXPECT_TRUE(shown(in(shownCard, "pairing-card-waiting")));
    EXPECT_EQ(in(shownCard, "pairing-card-waiting")->property("text").toString(), kTexts->pairingWaiting());
    EXPECT_EQ(in(shownCard, "pairing-card-reject")->property("text").toString(), kTexts->cancel());
    EXPECT_TRUE(shown(in(shownCard, "pairing-card-block")));
    EXPECT_FALSE(shown(in(shownCard, "pairing-card-failure")));

    // Cancel fails: the out-of-reach line, and the request takes a new answer.
    calls->fail = true;
    // The counter rises before the action throws, so one reject is counted although the cancelling
    // failed.
    click(in(shownCard, "pairing-card-reject"));
    EXPECT_EQ(calls->reject, 1);
    EXPECT_TRUE(shown(in(shownCard, "pairing-card-failure")));
    EXPECT_EQ(in(shownCard, "pairing-card-failure")->property("text").toString(), kTexts->contactUnavailable());
    // The failure also ends the waiting: the three buttons of the unanswered request are back,
    // beside the failure line.
    EXPECT_TRUE(shown(in(shownCard, "pairing-conversation-actions")));
}

// Shows in real QML what the "older peer" row of the decision table expects: the code with its two
// comparison buttons, and neither Block nor a start button.
TEST_F(PairingScreens, AnOlderPeersComparison)
{
    mount();
    QQuickItem *shownCard = card(makeRequest({.legacy = true}));
    EXPECT_EQ(in(shownCard, "pairing-card-hint")->property("text").toString(),
              kTexts->legacyPairingHint() + QStringLiteral("\n\n") + kTexts->pairingInstructions());
    EXPECT_TRUE(shown(in(shownCard, "pairing-card-code")));
    // Read digit by digit, as the verification page reads it.
    QAccessibleInterface *code = QAccessible::queryAccessibleInterface(in(shownCard, "pairing-card-code"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->text(QAccessible::Name), QStringLiteral("1 2 3 4 5 6"));
    EXPECT_FALSE(shown(in(shownCard, "pairing-card-block")));
    EXPECT_FALSE(shown(in(shownCard, "pairing-card-start")));
    EXPECT_TRUE(shown(in(shownCard, "pairing-card-mismatch")));
    EXPECT_TRUE(shown(in(shownCard, "pairing-card-match")));
    EXPECT_EQ(in(shownCard, "pairing-card-mismatch")->property("text").toString(), kTexts->verificationMismatch());
    EXPECT_EQ(in(shownCard, "pairing-card-match")->property("text").toString(), kTexts->verificationMatch());
}

TEST_F(PairingScreens, TheThreeButtonsStackWhenTheirLabelsDoNotFit)
{
    mount();
    QQuickItem *shownCard = card(makeRequest({}), 320);
    PairingCardModel *cardModel = model(shownCard);
    // The labels are measured by the model itself, so the limits below hold for whatever font the
    // machine has.
    const double widths = cardModel->labelWidth(kTexts->block_user()) +
                          cardModel->labelWidth(kTexts->ignoreConversation()) +
                          cardModel->labelWidth(kTexts->startConversation());
    ASSERT_GT(widths, 0);
    // A 320 wide card holds the row at text scale 1.
    EXPECT_FALSE(cardModel->actionsStacked());
    // The row needs 128 beside its three labels. At exactly 128 plus their widths it still fits,
    // and one pixel less makes it stack.
    cardModel->setActionsWidth(128 + widths);
    EXPECT_FALSE(cardModel->actionsStacked());
    cardModel->setActionsWidth(128 + widths - 1);
    EXPECT_TRUE(cardModel->actionsStacked());

    // At text scale 2 the 320 wide card stacks: full width, Block above Ignore above start.
    ThemeController::of(*engine_)->setTextScale(2.0);
    // Built after the scale was changed. The first card is still in the window, so the buttons are
    // looked up below this one.
    QQuickItem *large = card(makeRequest({}), 320);
    frame();
    EXPECT_TRUE(model(large)->actionsStacked());
    QQuickItem *block = in(large, "pairing-action-block");
    QQuickItem *ignore = in(large, "pairing-action-ignore");
    QQuickItem *start = in(large, "pairing-action-start");
    QQuickItem *row = in(large, "pairing-conversation-actions");
    EXPECT_LT(block->y(), ignore->y());
    EXPECT_LT(ignore->y(), start->y());
    EXPECT_DOUBLE_EQ(block->width(), row->width());
    EXPECT_DOUBLE_EQ(start->width(), row->width());
    EXPECT_GE(block->height(), 48);
    ThemeController::of(*engine_)->setTextScale(1.0);
}

// An anonymous requester can only be blocked through a confirmation: "no" leaves the count at 0
// and "yes" raises it to 1. The block of a requester who is not anonymous runs at once, without a
// dialog.
TEST_F(PairingScreens, BlockingAsksOnlyForAnAnonymousRequester)
{
    mount();
    auto calls = std::make_shared<Calls>();
    QQuickItem *anonymous = card(makeRequest({}, calls));
    click(in(anonymous, "pairing-action-block"));
    ASSERT_TRUE(popupOpen("pairing-choice-dialog"));
    EXPECT_EQ(popup("pairing-choice-dialog")->property("text").toString(), kTexts->anonymousBlockHint());
    answer("no");
    EXPECT_FALSE(popupOpen("pairing-choice-dialog"));
    EXPECT_EQ(calls->block, 0);
    click(in(anonymous, "pairing-action-block"));
    answer("yes");
    EXPECT_EQ(calls->block, 1);

    // A second recorder, so that the count checked at the end comes from this card alone.
    auto known = std::make_shared<Calls>();
    QQuickItem *contact = card(makeRequest({.anonymous = false}, known));
    click(in(contact, "pairing-action-block"));
    EXPECT_FALSE(popupOpen("pairing-choice-dialog"));
    EXPECT_EQ(known->block, 1);
}

TEST_F(PairingScreens, ThePairingDialogClosesWithTheRequestOnly)
{
    mount();
    auto calls = std::make_shared<Calls>();
    const PeerConnectionRequest request = makeRequest({}, calls);
    // Listed before it is shown, because the dialog follows the list and closes when its request
    // is no longer there.
    pend(request);
    wendl::Future<void> done = show(request);
    ASSERT_TRUE(popupOpen("pairing-dialog"));
    QObject *dialog = popup("pairing-dialog");
    EXPECT_LE(dialog->property("width").toDouble(), 560);
    // Its close button leaves the request pending.
    QQuickItem *contentItem = dialog->property("contentItem").value<QQuickItem *>();
    click(wendl::test::findItem(contentItem, QStringLiteral("pairing-dialog-close")));
    EXPECT_TRUE(animated([&] { return done.isReady(); }));
    EXPECT_TRUE(pending(request));
    // The counters only go up, so a sum of zero means that none of the three actions ran.
    EXPECT_EQ(calls->reject + calls->accept + calls->block, 0);

    // Opened again, with the block confirmation above it: the request leaves, both close, and the
    // confirmation's answer is never acted on.
    done = show(request);
    ASSERT_TRUE(popupOpen("pairing-dialog"));
    // The second opening may have a dialog of its own, so its content is looked up again and the
    // earlier pointer is not reused.
    contentItem = popup("pairing-dialog")->property("contentItem").value<QQuickItem *>();
    click(wendl::test::findItem(contentItem, QStringLiteral("pairing-action-block")));
    ASSERT_TRUE(popupOpen("pairing-choice-dialog"));
    // The request leaves while the confirmation is still unanswered. Both layers have to close by
    // themselves, and neither block nor reject may run.
    drop(request);
    EXPECT_TRUE(animated([&] { return done.isReady(); }));
    EXPECT_TRUE(animated([&] { return !popupOpen("pairing-choice-dialog") && !popupOpen("pairing-dialog"); }));
    EXPECT_EQ(calls->block + calls->reject, 0);
}

TEST_F(PairingScreens, DifferingCodesNeverLeaveTheRequestStanding)
{
    mount();
    auto calls = std::make_shared<Calls>();
    const PeerConnectionRequest request = makeRequest({.compare = true}, calls);
    // Plays the part of the transport, which takes a request off the list once it has been
    // answered. A confirmed request stays, since confirming alone does not end the comparison. The
    // lambda holds a copy of the request, and the request's actions hold `calls`.
    calls->after = [this, request](const QString &what) {
        if (what != u"confirm") {
            drop(request);
        }
    };
    pend(request);
    wendl::Future<void> done = show(request);
    ASSERT_TRUE(shown(item("verification-page")));
    // Dismissed without an answer: rejected, and the page closes as the request leaves.
    click(item("verification-mismatch"));
    ASSERT_TRUE(popupOpen("pairing-choice-dialog"));
    // Closes the dialog without choosing any of its buttons, which is what a dismissal looks like
    // to the page.
    QMetaObject::invokeMethod(popup("pairing-choice-dialog"), "close");
    frame();
    EXPECT_TRUE(animated([&] { return done.isReady(); }));
    EXPECT_EQ(calls->reject, 1);
    EXPECT_FALSE(pending(request));
    // The page leaves with an animation, so it can still be visible when the future is already
    // finished.
    EXPECT_TRUE(animated([&] { return !shown(item("verification-page")); }));

    // "Reset pairing" resets.
    const PeerConnectionRequest again = makeRequest({.compare = true}, calls);
    // Replaces the earlier step, which also lets go of the first request that its lambda was
    // holding.
    calls->after = [this, again](const QString &) { drop(again); };
    pend(again);
    done = show(again);
    click(item("verification-mismatch"));
    answer("reset");
    EXPECT_TRUE(animated([&] { return done.isReady(); }));
    EXPECT_EQ(calls->reset, 1);

    // The transport drops the request while the dialog is open: everything closes, nothing runs.
    const PeerConnectionRequest third = makeRequest({.compare = true}, calls);
    pend(third);
    done = show(third);
    click(item("verification-mismatch"));
    ASSERT_TRUE(popupOpen("pairing-choice-dialog"));
    drop(third);
    EXPECT_TRUE(animated([&] { return done.isReady(); }));
    EXPECT_TRUE(animated([&] { return !popupOpen("pairing-choice-dialog") && !shown(item("verification-page")); }));
    // All three requests share one recorder. These are still the one reject and the one reset from
    // the parts above, so the third request added nothing.
    EXPECT_EQ(calls->reject, 1);
    EXPECT_EQ(calls->reset, 1);
    EXPECT_EQ(calls->block, 0);    // The request and its recorder hold each other.
    calls->after = nullptr;
}

TEST_F(PairingScreens, VerificationPageCodeAndLayout)
{
    mount(u"en", 420, 760);
    auto calls = std::make_shared<Calls>();
    const PeerConnectionRequest request = makeRequest({.compare = true}, calls);
    pend(request);
    wendl::Future<void> done = show(request);
    QQuickItem *page = item("verification-page");
    ASSERT_TRUE(page);
    auto *pageModel = qobject_cast<VerificationPageModel *>(page->property("model").value<QObject *>());
    ASSERT_TRUE(pageModel);
    EXPECT_EQ(pageModel->codeLines(), QStringList{QStringLiteral("123 456")});
    EXPECT_EQ(pageModel->spokenCode(), QStringLiteral("1 2 3 4 5 6"));
    EXPECT_TRUE(pageModel->fixedActions());
    EXPECT_TRUE(item("verification-page-content"));

    // Narrow: three digits a line; at an extreme text size, shorter lines.
    pageModel->setCodeWidth(QFontMetricsF(pageModel->codeFont()).horizontalAdvance(QStringLiteral("123")) + 1);
    // The width was taken from the model's own font, one pixel more than "123" needs. "123 456" no
    // longer fits, but each group of three does.
    EXPECT_EQ(pageModel->codeLines(), (QStringList{QStringLiteral("123"), QStringLiteral("456")}));
    ThemeController::of(*engine_)->setTextScale(4.0);
    frame();
    // The font grew with the text scale, so the width is measured again. Room for two digits
    // splits the six into three lines.
    pageModel->setCodeWidth(QFontMetricsF(pageModel->codeFont()).horizontalAdvance(QStringLiteral("12")) + 1);
    EXPECT_EQ(pageModel->codeLines().size(), 3);
    // Back to the normal size before the window is resized; the layouts below are expected at
    // scale 1.
    ThemeController::of(*engine_)->setTextScale(1.0);

    // A short, wide page: side by side, "Codes match" at the end.
    window_->resize(800, 220);
    frame();
    // Comparing the horizontal positions only means something while the buttons share a row, so
    // any other layout is reported as a failure.
    if (pageModel->fixedActions() && pageModel->sideBySide()) {
        EXPECT_GT(item("verification-match")->mapToScene(QPointF()).x(),
                  item("verification-mismatch")->mapToScene(QPointF()).x());
    } else {
        ADD_FAILURE() << "expected the actions side by side at 800 x 220";
    }
    // A very short page: the whole page scrolls, the actions stacked at its end.
    window_->resize(420, 150);
    frame();
    EXPECT_FALSE(pageModel->fixedActions());
    ASSERT_TRUE(item("verification-page-scroll"));
    // Both buttons are looked up anew, since a change of layout can replace them. In the stack
    // "Codes match" stands on top.
    EXPECT_LT(item("verification-match")->mapToScene(QPointF()).y(),
              item("verification-mismatch")->mapToScene(QPointF()).y());
    window_->resize(420, 760);
    frame();

    // "Codes match": working, both buttons disabled, the card waits; the page closes as the
    // request leaves.
    click(item("verification-match"));
    // No `after` step is set here, so confirming leaves the request in the list. That keeps the
    // page in its waiting state for the checks below, until drop closes it.
    EXPECT_EQ(calls->confirm, 1);
    EXPECT_FALSE(item("verification-match")->isEnabled());
    EXPECT_FALSE(item("verification-mismatch")->isEnabled());
    EXPECT_TRUE(shown(item("pairing-card-waiting")));
    drop(request);
    EXPECT_TRUE(animated([&] { return done.isReady(); }));
}

TEST_F(PairingScreens, BadgeFollowsTheTransport)
{
    mount();
    // A contact node A reaches across the mesh: its alias bound to it, heard through a neighbour.
    TransportService &service = node(0).service();
    // The mesh and the contact are built by hand around node A's own router: a neighbour is linked
    // to it, and a stranger's alias is announced over that link. The contact itself never
    // announces anything.
    wendl::MeshRouter &router = TransportServiceTestAccess::meshRouter(service);
    wendl::test::MeshMemoryNode neighbour(clock);
    wendl::MeshLinkHub hub(clock);
    run(hub.connect(router, *neighbour, QStringLiteral("hub:neighbour")));
    const test::MeshStranger alias;
    alias.announceTo(router, QStringLiteral("hub:neighbour"));
    const std::unique_ptr<wendl::MeshIdentity> contact = run(wendl::MeshIdentity::create());
    const QString peerId = contact->id();
    // Ties the announced alias to the contact's own identity, with 32 random bytes as their
    // secret. Through this binding the service can take the alias it has heard for the contact
    // with `peerId`.
    wendl::DiscoveryIdentity::Binding binding;
    binding.alias = wendl::test::meshProfileOf(*alias.identity);
    binding.contact = wendl::test::meshProfileOf(*contact);
    binding.secret = wendl::crypto::randomBytes(32);
    run(wendl::toTask(TransportServiceTestAccess::discovery(service).bind(binding)));

    QQmlComponent component(engine_.get(),
                            QUrl(QStringLiteral("qrc:/Wendloper/qml/pages/pairing/VerificationStatus.qml")));
    std::unique_ptr<QObject> badge(component.createWithInitialProperties(
        {{QStringLiteral("peerId"), peerId}}, qmlContext(item("navigator"))));
    ASSERT_TRUE(badge) << component.errorString().toStdString();
    ContactStanding &contacts = node(0).contacts();
    EXPECT_FALSE(badge->property("visible").toBool());
    // No frame is run between the change and the checks, so the badge has to follow the contact's
    // state at once.
    restoreKnownFingerprint(contacts, peerId, QStringLiteral("f1"));
    EXPECT_TRUE(badge->property("visible").toBool());
    EXPECT_EQ(badge->property("label").toString(), kTexts->unverifiedContact());

    // Asked to verify: the request is listed while its pairing runs.
    contacts.setConsentUntil(peerId, service.areaNow().plusMicros(86'400'000'000LL));
    // The consent set above lasts 86'400'000'000 microseconds, one day, counted from the service's
    // own time. finish answers nothing when the task succeeded, so std::nullopt is the good
    // outcome here and at the reset.
    ASSERT_EQ(finish(service.requestVerification(peerId)), std::nullopt);
    ASSERT_EQ(TransportServiceTestAccess::pairingBroker(service).verificationRequests(), QStringList{peerId});
    EXPECT_EQ(badge->property("label").toString(), kTexts->verificationSent());
    // A reset takes the request and the contact away.
    ASSERT_EQ(finish(service.resetPairing(peerId)), std::nullopt);
    EXPECT_TRUE(TransportServiceTestAccess::pairingBroker(service).verificationRequests().isEmpty());
    EXPECT_FALSE(badge->property("visible").toBool());

    // The reset took the contact away, so it has to be known again before it is marked as
    // verified. Both calls use the same fingerprint.
    restoreKnownFingerprint(contacts, peerId, QStringLiteral("f1"));
    restoreVerifiedFingerprint(contacts, peerId, QStringLiteral("f1"));
    EXPECT_EQ(badge->property("label").toString(), kTexts->verifiedContact());
    EXPECT_EQ(badge->property("icon").toString(), QStringLiteral("verified_user"));
    restoreVerifiedFingerprint(contacts, peerId, std::nullopt);
    restoreKnownFingerprint(contacts, peerId, std::nullopt);
    EXPECT_FALSE(badge->property("visible").toBool());
    // The router belongs to node A and outlives this test's hub and neighbour, so the link is
    // taken off before those two are destroyed.
    hub.disconnect(QStringLiteral("hub:neighbour"));
}

TEST_F(PairingScreens, ExplainingVerification)
{
    mount();
    bool ready = false;
    int requested = 0;
    // Three functions take the place of the service, so the test decides whether the peer can be
    // reached and how the request ends. They refer to local variables of the test, which is why
    // each run is awaited before the test returns.
    VerificationStarter starter;
    starter.secureReady = [&](const QString &) { return ready; };
    starter.pending = [](const QString &) { return false; };
    starter.request = [&](QString) -> QCoro::Task<> {
        ++requested;
        wendl::raise<wendl::TimeoutError>("Verification busy");
        co_return;
    };
    // Out of reach: no dialog.
    wendl::Future<void> done = wendl::share(explainVerification(item("first"), QStringLiteral("b0b"), starter));
    EXPECT_TRUE(animated([&] { return done.isReady(); }));
    // Stronger than asking whether the dialog is open: popup also finds a closed one that is not
    // yet deleted, so null means there is none at all.
    EXPECT_FALSE(popup("pairing-choice-dialog"));

    ready = true;
    done = wendl::share(explainVerification(item("first"), QStringLiteral("b0b"), starter));
    frame();
    ASSERT_TRUE(popupOpen("pairing-choice-dialog"));
    EXPECT_EQ(popup("pairing-choice-dialog")->property("title").toString(), kTexts->verifyDevice());
    answer("yes");
    EXPECT_TRUE(animated([&] { return done.isReady(); }));
    EXPECT_EQ(requested, 1);
    // Fatal, because the next line reads the first notice. That notice says the contact is
    // unavailable and does not repeat the text of the raised error.
    ASSERT_EQ(messenger.shown.size(), 1u);
    EXPECT_EQ(messenger.shown.front().text, kTexts->contactUnavailable());
}

TEST_F(PairingScreens, ArabicMirrorsTheRowsAndKeepsTheCodeLeftToRight)
{
    mount(u"ar");
    QQuickItem *shownCard = card(makeRequest({}, std::make_shared<Calls>(), QStringLiteral("Bob")), 400);
    shownCard->setY(8);
    frame();
    // Block stands at the start, which is the right.
    EXPECT_GT(in(shownCard, "pairing-action-block")->mapToScene(QPointF()).x(),
              in(shownCard, "pairing-action-start")->mapToScene(QPointF()).x());
    grab(QStringLiteral("pairing_card_ar.png"));
    // Removed so that it does not lie over the verification page in the next picture.
    delete shownCard;

    const PeerConnectionRequest request = makeRequest({.compare = true});
    pend(request);
    wendl::Future<void> done = show(request);
    QQuickItem *page = item("verification-page");
    ASSERT_TRUE(page);
    auto *pageModel = qobject_cast<VerificationPageModel *>(page->property("model").value<QObject *>());
    // The same line as in English: a right-to-left page must not change how the code is split.
    EXPECT_EQ(pageModel->codeLines(), QStringList{QStringLiteral("123 456")});
    // The text starts with U+200E, the left-to-right mark. Without it a right-to-left paragraph
    // could put "456" before "123", and two people would compare different codes.
    EXPECT_EQ(in(item("verification-code"), "verification-code-line-0")->property("text").toString(),
              QChar(0x200E) + QStringLiteral("123 456"));
    // The push has ended.
    EXPECT_TRUE(animated([&] { return !item("navigator")->property("busy").toBool(); }));
    grab(QStringLiteral("verification_page_ar.png"));
    // Closes the page, so that its task has ended before the window is taken down.
    drop(request);
    EXPECT_TRUE(animated([&] { return done.isReady(); }));
}

} // namespace
