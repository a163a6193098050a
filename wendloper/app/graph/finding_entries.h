#pragma once

// The three ways into the finding screens (find a contact, I am lost, who can find me), each
// opened only while its availability test holds, and the element with which a host screen shows
// an entry only while its test holds.

#include "core/async.h"

#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QString>

#include <functional>
#include <memory>

namespace wendloper {

class AppServices;
class DeviceLocationSource;
class FindingRuntime;

// Given a liveness check of the page's request, prepares the finding notifications.
using FindingNotificationPreparation = std::function<wendl::Future<bool>(std::function<bool()> live)>;

// What a finding page is made from.
struct FindingPageParts {
    AppServices *services = nullptr;
    FindingNotificationPreparation prepareNotifications;
    // The route's own build context: the page's parent.
    QObject *parent = nullptr;
    // The search page's contact.
    QString peer;
    QString name;
    // The lost page's location source, fresh for each opening, and what opens the access page
    // from the lost page (given the lost page itself).
    std::shared_ptr<DeviceLocationSource> positions;
    std::function<wendl::Future<void>(QObject *lostPage)> openAccess;
};
using FindingPageMaker = std::function<QObject *(const FindingPageParts &parts)>;

// Each completes when the opened page is popped, or at once when nothing opens (no runtime, the
// opener gone or no longer on top once the runtime is ready, or the entry's test failing then,
// which shows the storage message).
wendl::Future<void> showFindingSearch(QObject *context, QString name, QString peer, FindingPageMaker page);
wendl::Future<void> showFindingLost(QObject *context, FindingPageMaker page, FindingPageMaker accessPage);
wendl::Future<void> showFindingAccess(QObject *context, FindingPageMaker page);

// Registers FindingSearchRoutes: the chat page's entry, shown while the search test holds for its
// contact, and the search page it opens.
void addFindingSearchRoutes(AppServices &services);
// Registers FindingLostRoutes: the emergency page's entry, shown while the lost test holds, and
// the lost page it opens.
void addFindingLostRoutes(AppServices &services);

// Whether the entry `builder` decides on is shown: re-run whenever a bindable value it read
// changes, and with a ready runtime also on every native withdrawal change and local grant change.
class FindingFeatureBuilder final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)

public:
    using Builder = std::function<bool(QObject *context)>;

    FindingFeatureBuilder(QObject *context, Builder builder, QObject *parent = nullptr);
    ~FindingFeatureBuilder() override;

    bool shown() const { return shown_.value(); }

Q_SIGNALS:
    void shownChanged();

private:
    void rebuild();
    void follow(const std::shared_ptr<FindingRuntime> &runtime);

    QPointer<QObject> context_;
    Builder builder_;
    QProperty<bool> shown_{false};
    QPropertyNotifier notifier_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace wendloper
