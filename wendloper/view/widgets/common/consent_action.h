#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include <functional>

namespace wendloper {

// An asynchronous consent operation without arguments (accepting a pairing request, ...).
using ConsentCallback = std::function<QCoro::Task<>()>;

// The state of a consent button: its label, its action, whether it fills the width, and busy
// while the action runs. A press while busy is ignored; once the model is gone, the end of the
// action changes nothing.
class ConsentActionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
    // A ConsentCallback in a QVariant (see wrap), as a page model hands it to QML.
    Q_PROPERTY(QVariant action READ action WRITE setAction NOTIFY actionChanged)
    Q_PROPERTY(bool fill READ fill WRITE setFill NOTIFY fillChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    explicit ConsentActionModel(QObject *parent = nullptr);
    ~ConsentActionModel() override;

    static QVariant wrap(ConsentCallback callback);

    const QString &label() const { return label_; }
    void setLabel(const QString &label);
    QVariant action() const { return wrap(callback_); }
    void setAction(const QVariant &action);
    void setCallback(ConsentCallback callback);
    bool fill() const { return fill_; }
    void setFill(bool fill);
    bool busy() const { return busy_; }

    // Runs the action unless it is already running; the action's error is passed on to the
    // caller once busy is cleared.
    QCoro::Task<> press();
    // press() from the screen: the error is logged and told through `failed` to the screen
    // that placed the button.
    Q_INVOKABLE void activate();

Q_SIGNALS:
    void labelChanged();
    void actionChanged();
    void fillChanged();
    void busyChanged();
    void failed(const QString &message);

private:
    static QCoro::Task<> run(QPointer<ConsentActionModel> model, ConsentCallback callback);
    void setBusy(bool busy);

    QString label_;
    ConsentCallback callback_;
    bool fill_ = false;
    bool busy_ = false;
};

} // namespace wendloper

Q_DECLARE_METATYPE(wendloper::ConsentCallback)
