#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class AppServices;
class AppUi;
class ContactAccessService;

// The card that offers someone who has grown out of protected mode the choice between
// discovering people nearby and keeping the chosen contacts only. It is shown only while the
// contact policy says the choice is due; one choice runs at a time, and a failed one is told as
// a short message while the card is still shown. Once the model is gone nothing changes.
class NormalModeOfferModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    explicit NormalModeOfferModel(QObject *parent = nullptr);
    ~NormalModeOfferModel() override;

    void classBegin() override {}
    void componentComplete() override;
    // Throws StateError when the registry has no contact access service or no AppUi.
    void attach(AppServices &services);

    bool shown() const { return shown_.value(); }
    bool busy() const { return busy_; }

    // Ends in-person-only contacts (discover) or keeps the chosen contacts; nothing while busy.
    QCoro::Task<> choose(bool discover);
    Q_INVOKABLE void discoverNearby();
    Q_INVOKABLE void keepChosenContacts();

Q_SIGNALS:
    void shownChanged();
    void busyChanged();

private:
    static QCoro::Task<> run(QPointer<NormalModeOfferModel> model, std::shared_ptr<ContactAccessService> contacts,
                             std::shared_ptr<AppUi> ui, bool discover);
    void setBusy(bool busy);
    void tellFailure(AppUi &ui);

    std::shared_ptr<ContactAccessService> contacts_;
    std::shared_ptr<AppUi> ui_;
    bool busy_ = false;
    Q_OBJECT_BINDABLE_PROPERTY(NormalModeOfferModel, bool, shown_, &NormalModeOfferModel::shownChanged)
};

} // namespace wendloper
