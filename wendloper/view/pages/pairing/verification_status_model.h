#pragma once

// The badge that tells whether a contact's device is verified, following the transport's signals.

#include "view/pages/pairing/pairing_decisions.h"

#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace wendloper {

class AppLocalizations;
class PairingTransport;

class VerificationStatusModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString peerId READ peerId WRITE setPeerId NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool verified READ verified NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)

public:
    explicit VerificationStatusModel(QObject *parent = nullptr);

    // Follows `transport`; from QML the transport of the screen's services is found itself.
    void attach(const std::shared_ptr<PairingTransport> &transport);
    void setTexts(std::shared_ptr<const AppLocalizations> texts) { texts_ = std::move(texts); }

    QString peerId() const { return peerId_; }
    void setPeerId(const QString &peerId);
    bool shown() const { return view().shown; }
    bool verified() const { return view().verified; }
    QString label() const;
    VerificationStatusView view() const;

Q_SIGNALS:
    void changed();

private:
    void findTransport();
    std::shared_ptr<const AppLocalizations> texts() const;

    std::weak_ptr<PairingTransport> transport_;
    QString peerId_;
    mutable std::shared_ptr<const AppLocalizations> texts_;
    std::vector<QPropertyNotifier> watches_;
};

} // namespace wendloper
