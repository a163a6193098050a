#pragma once

// The notice over every screen while the stored contact policy cannot be read or saved: the screen
// under it stays in place and takes no input; Retry asks the policy to load again and is disabled
// while it runs. The notice goes when the policy clears its failure.

#include "core/liveness.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QProperty>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace wendloper {

class AppServices;
class ContactAccessService;

class ContactPolicyAttentionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool retrying READ retrying NOTIFY changed)

public:
    explicit ContactPolicyAttentionModel(QObject *parent = nullptr);
    ~ContactPolicyAttentionModel() override;

    void attach(AppServices &services);

    bool shown() const;
    bool retrying() const { return retrying_; }

    Q_INVOKABLE void begin();
    Q_INVOKABLE void retry();
    // Nothing while a retry runs; the flag is cleared when it ends, after which a failure passes on.
    QCoro::Task<> retryNow();

Q_SIGNALS:
    void changed();

private:
    ContactAccessService *access_ = nullptr;
    bool retrying_ = false;
    std::vector<QPropertyNotifier> observers_;
    wendl::Liveness alive_;
};

} // namespace wendloper
