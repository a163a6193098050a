#pragma once

#include "core/async.h"
#include "core/ordered_map.h"

#include <QColor>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QRectF>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class ApplicationState;

// The colours with a meaning that services use outside a screen.
struct AppTheme {
    QColor error{0xB3, 0x26, 0x1E};
    QColor onError{0xFF, 0xFF, 0xFF};
    QColor secondary{0x62, 0x5B, 0x71};
    QColor surface{0xFE, 0xF7, 0xFF};
    std::optional<QColor> surfaceContainerHighest;
};

// A snack bar's one action button; pressing it runs `onPressed` and hides the snack bar.
struct SnackBarAction {
    QString label;
    std::function<void()> onPressed;
};

struct SnackBar {
    QString title;
    QString text;
    std::optional<QColor> backgroundColor{};
    std::optional<QColor> textColor{};
    std::chrono::milliseconds duration{5000};
    std::optional<SnackBarAction> action{};
    // Stays until the user dismisses it (or its action), whatever the duration.
    bool untilDismissed = false;
};

// A full page to push; it builds its root object under the navigator's item.
using PageBuilder = std::function<QObject *(QObject *parent)>;

// The mounted application's navigator, attached while a UI of this graph is on screen.
class AppNavigator {
public:
    virtual ~AppNavigator() = default;
    // The application's root object (its build context).
    virtual QObject *rootContext() const = 0;
    virtual AppTheme theme() const = 0;
    virtual std::optional<QLocale> locale() const = 0;
    // Pushes a page and completes with its result when it is popped.
    virtual wendl::Future<QVariant> push(PageBuilder builder) = 0;
};

// The mounted application's snack-bar messenger.
class AppMessenger {
public:
    virtual ~AppMessenger() = default;
    virtual void show(const SnackBar &snackBar) = 0;
};

// The Bitchat private conversation on screen.
struct BitchatView {
    QString owner;
    QVariant persona;
    QString peerKey;
    // Whether the recording page still shows that conversation.
    std::function<bool()> stillShown;
};

// What services may know of the screen: navigator, messenger, theme, locale and what the user
// is looking at right now. One per service graph; the mounted UI attaches its navigator and
// messenger and detaches them when it unmounts.
class AppUi : public QObject {
    Q_OBJECT
    Q_PROPERTY(int occlusionRevision READ occlusionRevision NOTIFY occlusionRevisionChanged BINDABLE bindableOcclusionRevision)
    Q_PROPERTY(int devicesTabRequests READ devicesTabRequests NOTIFY devicesTabRequestsChanged BINDABLE bindableDevicesTabRequests)

public:
    using Page = const QObject *;
    using OcclusionSource = std::function<std::optional<QRectF>()>;

    explicit AppUi(ApplicationState &state, QObject *parent = nullptr);
    ~AppUi() override;

    void attachNavigator(AppNavigator *navigator) { navigator_ = navigator; }
    void attachMessenger(AppMessenger *messenger) { messenger_ = messenger; }
    void detach();

    // The application's root context, or nullptr while no UI is mounted.
    QObject *context() const;
    AppTheme theme() const;
    std::optional<QLocale> locale() const;

    // Shows a snack bar when a messenger is attached; otherwise does nothing.
    void message(const QString &title, const QString &text,
                 std::optional<QColor> backgroundColor = std::nullopt,
                 std::optional<QColor> colorText = std::nullopt);
    // Shows a snack bar when a messenger is attached; otherwise does nothing.
    void show(const SnackBar &snackBar);
    // The page's eventual result; none at once when there is no navigator.
    wendl::Future<QVariant> open(PageBuilder builder);

    void setGroupView(Page page, const QString &groupId, bool visible);
    void clearGroupView(Page page);
    bool isGroupVisible(const QString &groupId) const;

    void setBitchatView(Page page, BitchatView view);
    void clearBitchatView(Page page);
    bool isBitchatVisible(const QString &owner, const QVariant &persona, const QString &peerKey) const;
    std::shared_ptr<const BitchatView> visibleBitchatView() const { return visibleBitchatView_.value(); }
    QBindable<std::shared_ptr<const BitchatView>> bindableVisibleBitchatView() { return &visibleBitchatView_; }

    void addBitchatOcclusion(const void *owner, OcclusionSource source);
    void removeBitchatOcclusion(const void *owner);
    // Whether any part of `rect` (global coordinates) stays visible after every occlusion.
    bool isBitchatTextUncovered(const QRectF &rect) const;

    int occlusionRevision() const { return occlusionRevision_.value(); }
    QBindable<int> bindableOcclusionRevision() { return &occlusionRevision_; }

    // The home page records itself with the action that selects its nearby-devices tab.
    void setHomePage(Page page, std::function<void()> showDevicesTab);
    void clearHomePage(Page page);
    Page homePage() const { return homePage_; }
    // Asks the home page to show its nearby-devices tab; false when no home page is mounted.
    bool showDevicesTab();
    int devicesTabRequests() const { return devicesTabRequests_.value(); }
    QBindable<int> bindableDevicesTabRequests() { return &devicesTabRequests_; }

Q_SIGNALS:
    void occlusionRevisionChanged();
    void visibleBitchatViewChanged();
    void devicesTabRequestsChanged();

private:
    bool onScreen() const;

    ApplicationState &state_;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(AppUi, int, occlusionRevision_, 0, &AppUi::occlusionRevisionChanged)
    wendl::OrderedMap<const void *, OcclusionSource> occlusionSources_;
    Q_OBJECT_BINDABLE_PROPERTY(AppUi, std::shared_ptr<const BitchatView>, visibleBitchatView_,
                               &AppUi::visibleBitchatViewChanged)
    Page bitchatViewOwner_ = nullptr;
    Page homePage_ = nullptr;
    std::function<void()> showDevicesTab_;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(AppUi, int, devicesTabRequests_, 0, &AppUi::devicesTabRequestsChanged)
    Page groupViewOwner_ = nullptr;
    std::optional<QString> visibleGroupId_;
    bool groupVisible_ = false;
    AppNavigator *navigator_ = nullptr;
    AppMessenger *messenger_ = nullptr;
};

} // namespace wendloper
