// The connection panel: its decisions as tables, and the panel itself offscreen over whole nodes
// joined on loopback; screenshots in English and Arabic.
#include "view/pages/pairing/connection_panel.h"

#include "keyboard_walk.h"
#include "pairing_lab.h"
#include "support/accessible_tree.h"
#include "wendloper/view/mirrored_layout.h"
#include "wendloper/view/page_pictures.h"
#include "support/message_watch.h"

#include "transport/hub/transport_service.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTcpServer>

using namespace wendloper;

namespace {

// Each row is decided twice from the same state, first with radiosSupported at its default and
// then with it set. The off row is the one where the two differ: the action goes from "bleRetry"
// to "enableBluetoothAction".
TEST(ConnectionPanelDecisions, TheBluetoothRowFollowsTheStatus)
{
    struct Case {
        BleStatus status;
        // The subtitle is compared before radiosSupported is set and not again afterwards.
        const char *subtitle;
        // An empty key stands for a row without an action, as in the starting, active and
        // centralOnly cases.
        const char *desktopAction;
        const char *bridgeAction;
    };
    const Case cases[] = {
        {BleStatus::starting, "bleStarting", "", ""},
        {BleStatus::active, "bleActive", "", ""},
        {BleStatus::centralOnly, "bleCentralOnly", "", ""},
        {BleStatus::off, "bleOff", "bleRetry", "enableBluetoothAction"},
        {BleStatus::denied, "bleDenied", "bleRetry", "bleRetry"},
        {BleStatus::unavailable, "bleUnavailable", "bleRetry", "bleRetry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subtitle);
        ConnectionPanelState state;
        state.ble = c.status;
        ConnectionPanelView view = decideConnectionPanel(state);
        EXPECT_EQ(view.bleSubtitleKey, QString::fromLatin1(c.subtitle));
        EXPECT_EQ(view.bleActionKey, QString::fromLatin1(c.desktopAction));
        state.radiosSupported = true;
        view = decideConnectionPanel(state);
        EXPECT_EQ(view.bleActionKey, QString::fromLatin1(c.bridgeAction));
    }
}

TEST(ConnectionPanelDecisions, TheWifiRowAndTheSharedAddresses)
{
    const QString lan = QStringLiteral("ws://192.168.1.10:45821/wendl/v1");
    struct Case {
        const char *name;
        bool hosting;
        int sessions;
        QStringList addresses;
        const char *subtitle;
    };
    const Case cases[] = {
        {"nothing", false, 0, {}, "localWifiUnavailable"},
        {"hosting on loopback only", true, 0, {}, "localWifiUnavailable"},
        {"hosting with a loopback address", true, 0, {QStringLiteral("ws://127.0.0.1:45821/wendl/v1")},
         "localWifiUnavailable"},
        {"hosting on the network", true, 0, {lan}, "connectionOfflineReady"},
        {"an address but no hosting", false, 0, {lan}, "localWifiUnavailable"},
        {"one local session", false, 1, {}, "connectionActive"},
        {"one local session while hosting", true, 1, {lan}, "connectionActive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionPanelState state;
        state.hosting = c.hosting;
        state.connectedLanSessions = c.sessions;
        state.addresses = c.addresses;
        const ConnectionPanelView view = decideConnectionPanel(state);
        EXPECT_EQ(view.wifiSubtitleKey, QString::fromLatin1(c.subtitle));
        // The invitation depends on hosting alone: the row with one session and no hosting still
        // shows it, while hosting on loopback only hides it.
        EXPECT_EQ(view.inviteShown, !c.hosting);
    }

    // Without the web client the address is shared as it stands. With it, ws becomes http and the
    // path shrinks to "/", while host and port stay, including the brackets around an IPv6 host.
    EXPECT_EQ(sharedAddress(lan, false), lan);
    EXPECT_EQ(sharedAddress(lan, true), QStringLiteral("http://192.168.1.10:45821/"));
    EXPECT_EQ(sharedAddress(QStringLiteral("ws://[fe80::1]:50000/wendl/v1"), true),
              QStringLiteral("http://[fe80::1]:50000/"));
    ConnectionPanelState state;
    state.webClient = true;
    state.addresses = {lan};
    // The decision passes its addresses through the same rewriting, so the panel lists what a
    // browser can open.
    EXPECT_EQ(decideConnectionPanel(state).addresses, QStringList{QStringLiteral("http://192.168.1.10:45821/")});
    // Busy and an unsaved identity are set together because they feed separate results: one
    // disables joining, the other raises the temporary identity notice.
    state.busy = true;
    state.identityPersisted = false;
    const ConnectionPanelView busy = decideConnectionPanel(state);
    EXPECT_FALSE(busy.joinEnabled);
    EXPECT_TRUE(busy.temporaryIdentity);
}

// Adds to the lab's nodes the means to open a panel and to learn that it closed. One test follows
// one panel through panelClosed: openPanel replaces closed_ but leaves closeAsked_ as it is, so
// once a panel has asked to close the answer stays true.
class ConnectionPanelTest : public PairingLab {
public:
    // Opens the panel on node `index`'s screen, as a page of it does.
    ConnectionPanelModel *openPanel(int index)
    {
        closed_ = wendl::share(showConnectionPanel(item(index, "first")));
        // The model turns up only after the event loop has run, so it is awaited. This is an
        // EXPECT because ASSERT macros need a function returning void; callers assert on the
        // returned pointer instead.
        EXPECT_TRUE(runUntil([&] { return model<ConnectionPanelModel>(index) != nullptr; }));
        ConnectionPanelModel *panel = model<ConnectionPanelModel>(index);
        if (panel) {
            QObject::connect(panel, &ConnectionPanelModel::closeRequested, [this] { closeAsked_ = true; });
        }
        return panel;
    }
    // The panel asked its popup to close (its exit transition may still run offscreen).
    bool panelClosed() const { return (closed_ && closed_->isReady()) || closeAsked_; }
    // Needs a panel already open on that node. A failed ASSERT in here leaves only this helper,
    // and the calling test runs on.
    void join(int index, const QString &address)
    {
        ConnectionPanelModel *panel = model<ConnectionPanelModel>(index);
        ASSERT_TRUE(panel);
        panel->setAddress(address);
        // An unreachable contact does not count as a failure here: the closed-port case below
        // passes this line and shows up in contactUnavailable.
        ASSERT_FALSE(finish(panel->join()));
        // Lets the bindings catch up, so callers can read the panel's text right after the join.
        wendl::test::settle();
    }
    // Tests write the service's bindable properties through this, which puts the panel into states
    // such as Bluetooth off without needing a radio.
    TransportService &transport(int index) { return node(index).service(); }

private:
    // Empty until openPanel has run, which is why panelClosed tests it before asking isReady.
    std::optional<wendl::Future<void>> closed_;
    bool closeAsked_ = false;
};

TEST_F(ConnectionPanelTest, TheRowsFollowTheTransportsSignals)
{
    // Nodes are numbered in the order they are added, so this one is node 0.
    add();
    ConnectionPanelModel *panel = openPanel(0);
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->advancedExpanded());

    // The new status reaches the row through the property's change and the bindings, hence the
    // settle before the text is read.
    transport(0).bindableBleStatus().setValue(BleStatus::off);
    wendl::test::settle();
    EXPECT_EQ(text(0, "ble-subtitle"), QStringLiteral("Turn on Bluetooth to find nearby people."));
    EXPECT_EQ(text(0, "ble-action"), QStringLiteral("Try Bluetooth again"));
    click(0, "ble-action");
    // Active has an empty action key in the decision table, so the button must disappear.
    transport(0).bindableBleStatus().setValue(BleStatus::active);
    wendl::test::settle();
    EXPECT_FALSE(shown(0, "ble-action"));

    // The node hosts on loopback only.
    EXPECT_TRUE(transport(0).bindableHosting().value());
    EXPECT_TRUE(panel->addresses().isEmpty());
    EXPECT_EQ(text(0, "wifi-subtitle"), QStringLiteral("No local network available"));
    // It browses and announces on the lab's DNS-SD network.
    EXPECT_FALSE(shown(0, "local-discovery-off"));

    // Hosting is already true, so one address beyond loopback is enough to turn the subtitle from
    // unavailable to ready.
    transport(0).bindableLocalAddresses().setValue(QStringList{QStringLiteral("ws://192.168.1.10:45821/wendl/v1")});
    transport(0).bindableWebClientAvailable().setValue(true);
    wendl::test::settle();
    EXPECT_EQ(text(0, "wifi-subtitle"), QStringLiteral("Ready to connect without Internet"));
    // The addresses sit in the advanced section, which starts collapsed, so it has to be opened
    // before they can be read or copied.
    click(0, "advanced-toggle");
    EXPECT_EQ(text(0, "shared-address-0"), QStringLiteral("http://192.168.1.10:45821/"));
    click(0, "copy-address-0");
    // The clipboard gets the http form shown in the row, not the ws address the transport
    // reported.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("http://192.168.1.10:45821/"));
    transport(0).bindableLocalAddresses().setValue(QStringList());
    transport(0).bindableWebClientAvailable().setValue(false);

    transport(0).bindableIdentityPersisted().setValue(false);
    wendl::test::settle();
    EXPECT_TRUE(shown(0, "temporary-identity"));
}

TEST_F(ConnectionPanelTest, WithoutDnsSdThePanelSaysThatLocalDiscoveryIsOff)
{
    // Set before add, so that the node starts without discovery.
    lanDiscovery = false;
    add();
    ASSERT_TRUE(openPanel(0));
    // Hosting still runs, so the notice below comes from the missing discovery and not from a node
    // that cannot host.
    EXPECT_TRUE(transport(0).bindableHosting().value());
    EXPECT_EQ(text(0, "local-discovery-off"),
              QStringLiteral("Local network discovery is off. Contacts reconnect at the address they last used."));
}

// Node 0 tries to reach node 1 from one panel that stays open through every refused attempt: blank
// text, two unreachable addresses and a restricted contact. Only the last join may close it.
TEST_F(ConnectionPanelTest, AJoinClosesThePanelOnlyWhenTheTransportConnected)
{
    add();
    add();
    ConnectionPanelModel *panel = openPanel(0);
    ASSERT_TRUE(panel);

    // Blank text: nothing is tried.
    join(0, QStringLiteral("   "));
    EXPECT_FALSE(panelClosed());
    EXPECT_FALSE(panel->contactUnavailable());
    EXPECT_TRUE(node(1).service().bindableConnectionRequests().value().isEmpty());

    // Nothing listens there, or the text is no address.
    QTcpServer closedPort;
    // Listening without a port number lets the system pick a free one. Closing the server again
    // leaves a port number that was just valid but where a connection is refused.
    ASSERT_TRUE(closedPort.listen(QHostAddress::LocalHost));
    const quint16 port = closedPort.serverPort();
    closedPort.close();
    // A refused connection and a port that is no number end alike: the panel stays open with the
    // same message.
    for (const QString &address : {QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("127.0.0.1:abc")}) {
        SCOPED_TRACE(address.toStdString());
        join(0, address);
        EXPECT_FALSE(panelClosed());
        EXPECT_TRUE(panel->contactUnavailable());
        EXPECT_EQ(text(0, "contact-unavailable"),
                  QStringLiteral("This contact is currently out of reach. Try again when they are nearby."));
        EXPECT_EQ(panel->address(), address) << "the typed text stays";
    }

    // In-person-only contacts outside an addition window: refused without a try.
    wendl::test::run(node(0).contactAccess.setRestricted(true));
    transport(0).bindableHostingUnavailable().setValue(false);
    join(0, QStringLiteral("127.0.0.1:%1").arg(node(1).lanPort()));
    EXPECT_FALSE(panelClosed());
    // The flag was still true from the loop above, so this also shows that the earlier message is
    // gone after the refused attempt.
    EXPECT_FALSE(panel->contactUnavailable());
    // The restriction must be lifted before the next join, which would otherwise be refused as
    // well.
    wendl::test::run(node(0).contactAccess.setRestricted(false));

    join(0, QStringLiteral(" 127.0.0.1:%1 ").arg(node(1).lanPort()));
    EXPECT_TRUE(runUntil([&] { return panelClosed(); }))
        << panel->contactUnavailable() << node(0).logEntries.join(QLatin1Char('\n')).toStdString();
    // The request arrives at node 1 on its own schedule, so it is awaited separately from the
    // closing of the panel.
    EXPECT_TRUE(runUntil([&] { return !node(1).service().bindableConnectionRequests().value().isEmpty(); }));
}

// Regression: a screen reader met the copy button ("Invite someone") but not the address it copies.
TEST_F(ConnectionPanelTest, AScreenReaderReadsEachAddressAndTheKeyboardReachesEveryControl)
{
    add();
    ASSERT_TRUE(openPanel(0));
    const QString address = QStringLiteral("ws://192.168.1.10:45821/wendl/v1");
    transport(0).bindableLocalAddresses().setValue(QStringList{address});
    // With Bluetooth off the row shows its action button, which adds one more control to the
    // keyboard walk.
    transport(0).bindableBleStatus().setValue(BleStatus::off);
    click(0, "advanced-toggle");
    QObject *popup = window(0)->findChild<QObject *>(QStringLiteral("connectionPanel"));
    ASSERT_TRUE(popup);
    // Until its entry has faded in, the panel is not yet shown to a screen reader.
    ASSERT_TRUE(runUntil([&] {
        // Rendering a frame moves the entry transition along offscreen. The popup's opened
        // property turns true only when that transition has ended.
        static_cast<void>(window(0)->grabWindow());
        return popup->property("opened").toBool();
    }));

    const std::vector<wendl::test::AccessibleNode> nodes = wendl::test::accessibleNodes(*window(0));
    // The address must be found exactly once and as plain text, so it is read on its own and not
    // merely as part of the button.
    const std::vector<wendl::test::AccessibleNode> read = wendl::test::shownNamed(nodes, address);
    ASSERT_EQ(read.size(), 1u) << wendl::test::describe(nodes);
    EXPECT_EQ(read.front().role, QAccessible::StaticText);
    const std::vector<wendl::test::AccessibleNode> copy = wendl::test::shownNamed(nodes, QStringLiteral("Invite someone"), QAccessible::Button);
    ASSERT_EQ(copy.size(), 1u) << "the invitation button shows only while hosting does not run";
    // The button's name tells what it does and its description tells which address it copies,
    // which keeps several such buttons apart.
    EXPECT_EQ(copy.front().description, address);
    EXPECT_EQ(wendl::test::unnamedControls(nodes), "");

    const std::vector<wendloper::test::FocusStop> stops = wendloper::test::tabAround(*window(0));
    for (const wendloper::test::FocusStop &stop : stops) {
        SCOPED_TRACE(stop.item->objectName().toStdString());
        EXPECT_TRUE(stop.inView);
        EXPECT_TRUE(stop.ringAround);
    }
    // The popup is a QObject but no item, so the walk is compared with the controls inside its
    // content item.
    auto *panel = qobject_cast<QQuickItem *>(popup->property("contentItem").value<QObject *>());
    ASSERT_TRUE(panel);
    // Comparing with an empty list makes a failure print the controls that Tab did not reach.
    EXPECT_EQ(wendloper::test::unreached(*panel, stops), QStringList());
    grab(0, QStringLiteral("connection_panel_keyboard.png"));
    transport(0).bindableLocalAddresses().setValue(QStringList());
}

// Regression: the mirroring was attached to the popup itself, which is no item, so each panel
// logged a warning.
TEST_F(ConnectionPanelTest, MirroredInArabicWithoutAWarning)
{
    for (const char16_t *locale : {u"en", u"ar"}) {
        SCOPED_TRACE(QString::fromUtf16(locale).toStdString());
        // Each round adds one node, so English runs on node 0 and Arabic on node 1.
        const int index = locale[0] == u'e' ? 0 : 1;
        add(locale);
        // The watch has to exist before the panel opens, since the warning would be logged while
        // the panel is being built.
        const wendl::test::MessageWatch watch({QStringLiteral("LayoutDirection attached property")});
        ASSERT_TRUE(openPanel(index));
        QQuickItem *title = nullptr;
        QQuickItem *close = nullptr;
        // Items have no width until they are laid out, and positions read before that would mean
        // nothing. Each try renders a frame to bring the layout on.
        ASSERT_TRUE(runUntil([&] {
            static_cast<void>(window(index)->grabWindow());
            title = item(index, "panel-title");
            close = item(index, "panel-close");
            return title && close && title->width() > 0 && close->width() > 0;
        }));
        // Both left edges are taken in scene coordinates, so they can be compared whatever parents
        // the two items have.
        const double titleX = title->mapToScene(QPointF(0, 0)).x();
        const double closeX = close->mapToScene(QPointF(0, 0)).x();
        // The close button sits at the row's trailing end: left of the title in Arabic.
        EXPECT_EQ(closeX < titleX, locale[0] == u'a') << "title " << titleX << " close " << closeX;
        EXPECT_TRUE(watch.lines().isEmpty()) << watch.lines().join(QLatin1Char('\n')).toStdString();
        if (locale[0] == u'a') {
            wendloper::test::expectMirrored(*window(index));
        }
    }
}

// Puts both languages into the same state, Bluetooth off and one address in the open advanced
// section, so the pictures differ only by locale. The plain grabs are named
// connection_panel_en.png and connection_panel_ar.png.
TEST_F(ConnectionPanelTest, Screenshots)
{
    for (const char16_t *locale : {u"en", u"ar"}) {
        const int index = locale[0] == u'e' ? 0 : 1;
        add(locale);
        ASSERT_TRUE(openPanel(index));
        transport(index).bindableBleStatus().setValue(BleStatus::off);
        transport(index).bindableLocalAddresses().setValue(QStringList{QStringLiteral("ws://192.168.1.10:45821/wendl/v1")});
        click(index, "advanced-toggle");
        grab(index, QStringLiteral("connection_panel_%1.png").arg(QString::fromUtf16(locale)));
        test::grabPageModes(*window(index), *qmlEngine(window(index)), QStringLiteral("connection_panel"),
                            QString::fromUtf16(locale));
        transport(index).bindableLocalAddresses().setValue(QStringList());
    }
}

} // namespace
