#pragma once

// "Who can find me": which verified contacts may find this device, precise finding, and the
// recovery of the finding stores. The pure decision of what the page shows, the rows it shows,
// and the page model with one invokable per action.

#include "view/pages/finding/finding_page_texts.h"

#include "core/async.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace wendloper {

class AppServices;
class FindingPagesTransport;
class FindingRuntime;

// One contact row.
struct FindingAccessEntry {
    QString id;
    QString name;
    bool allowed = false;
    bool busy = false;
    // Without it the switch is disabled.
    bool switchable = false;
};

struct FindingPreciseChoice {
    bool value = false;
    bool working = false;
    bool switchable = false;
    bool cancellable = false;
};

// What the page knows when it builds.
struct FindingAccessFacts {
    struct Contact {
        QString id;
        QString name;
    };
    // The verified contacts that may take part in finding, in the directory's order.
    QList<Contact> contacts;
    QSet<QString> allowed;
    QSet<QString> busy;
    bool current = false;
    bool retrying = false;
    bool runtimeAvailable = false;
    bool journalAvailable = false;
    bool uwbHardware = false;
    bool nativeRetired = false;
    bool preciseEnabled = false;
    bool preciseBusy = false;
    bool preciseAvailable = false;
    bool precisePermissionHeld = false;
    std::optional<QString> message;
};

struct FindingAccessView {
    QList<FindingAccessEntry> entries;
    std::optional<FindingPreciseChoice> precise;
    std::optional<QString> message;
    bool retryOffered = false;
    bool addContactOffered = false;
    // No contact listed and the add-contact action offered.
    bool titleInBody = false;
};

// Current, finding available, the withdrawal journal readable and no Retry running.
bool findingAccessInteractive(const FindingAccessFacts &facts);
FindingAccessView decideFindingAccessView(const FindingAccessFacts &facts, const QString &storageMessage);

// The page model. The QML page tells it whether its route is on top; every action applies its
// outcome only while the page stays current and no newer gesture started.
class FindingAccessPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool routeCurrent READ routeCurrent WRITE setRouteCurrent NOTIFY changed)
    Q_PROPERTY(wendloper::FindingAccessStrings strings READ strings NOTIFY changed)
    Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
    Q_PROPERTY(bool preciseShown READ preciseShown NOTIFY changed)
    Q_PROPERTY(bool preciseValue READ preciseValue NOTIFY changed)
    Q_PROPERTY(bool preciseWorking READ preciseWorking NOTIFY changed)
    Q_PROPERTY(bool preciseSwitchable READ preciseSwitchable NOTIFY changed)
    Q_PROPERTY(bool preciseCancellable READ preciseCancellable NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool retryOffered READ retryOffered NOTIFY changed)
    Q_PROPERTY(bool addContactOffered READ addContactOffered NOTIFY changed)
    Q_PROPERTY(bool titleInBody READ titleInBody NOTIFY changed)

public:
    using Preparation = std::function<wendl::Future<bool>(std::function<bool()> live)>;

    explicit FindingAccessPage(QObject *parent = nullptr);
    ~FindingAccessPage() override;

    // Reads the runtime and the transport's finding view once; StateError without a runtime.
    void attach(AppServices &services, Preparation prepareNotifications);

    bool routeCurrent() const { return routeCurrent_; }
    void setRouteCurrent(bool current);

    const FindingAccessView &view() const { return view_; }
    FindingAccessStrings strings() const;
    QVariantList entries() const;
    bool preciseShown() const { return view_.precise.has_value(); }
    bool preciseValue() const { return view_.precise && view_.precise->value; }
    bool preciseWorking() const { return view_.precise && view_.precise->working; }
    bool preciseSwitchable() const { return view_.precise && view_.precise->switchable; }
    bool preciseCancellable() const { return view_.precise && view_.precise->cancellable; }
    QString message() const { return view_.message.value_or(QString()); }
    bool retryOffered() const { return view_.retryOffered; }
    bool addContactOffered() const { return view_.addContactOffered; }
    bool titleInBody() const { return view_.titleInBody; }

    Q_INVOKABLE void setContact(const QString &peer, bool allowed);
    Q_INVOKABLE void setPrecise(bool enabled);
    Q_INVOKABLE void retry();
    Q_INVOKABLE void addContact();
    // Builds the view again from the services' state.
    Q_INVOKABLE void rebuild();

    bool current() const;

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> runContact(QPointer<FindingAccessPage> page, QString peer, bool allowed);
    static QCoro::Task<> runPrecise(QPointer<FindingAccessPage> page, bool enabled);
    static QCoro::Task<> runRetry(QPointer<FindingAccessPage> page);
    FindingAccessFacts facts() const;
    void retireGestures();
    void setMessage(std::optional<QString> message);
    QString storageText() const;

    AppServices *services_ = nullptr;
    std::shared_ptr<FindingRuntime> runtime_;
    std::shared_ptr<FindingPagesTransport> transport_;
    Preparation prepare_;
    QSet<QString> busy_;
    bool routeCurrent_ = true;
    bool retrying_ = false;
    int generation_ = 0;
    int preciseGeneration_ = 0;
    std::shared_ptr<const std::function<bool()>> preciseGesture_;
    std::optional<QString> message_;
    FindingAccessView view_;
    QList<QMetaObject::Connection> subscriptions_;
};

// The page over its model, as a route's page under `parent` (its QML context); none when the
// page cannot be made, which is logged.
QObject *createFindingAccessPage(AppServices &services, FindingAccessPage::Preparation prepareNotifications,
                                 QObject *parent);

} // namespace wendloper
