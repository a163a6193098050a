#pragma once

// The home page's entry to the moments pages, present while the moment feature is installed.

#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

struct HomeRoutes;

class MomentsLauncher : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool available READ available NOTIFY availableChanged)

public:
    explicit MomentsLauncher(QObject *parent = nullptr) : QObject(parent) {}
    void classBegin() override {}
    void componentComplete() override;
    bool available() const;
    Q_INVOKABLE void open();

Q_SIGNALS:
    void availableChanged();

private:
    std::shared_ptr<HomeRoutes> routes_;
};

} // namespace wendloper
