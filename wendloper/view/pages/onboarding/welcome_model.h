#pragma once

#include <QObject>
#include <QProperty>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class AppServices;
class ContactRestriction;

// The welcome page's texts as catalogue keys, so that the page follows a change of language.
struct WelcomeTexts {
    QString titleKey;
    QString descriptionKey;

    bool operator==(const WelcomeTexts &) const = default;
};

// The protected-mode title and description while contacts are restricted to people met in
// person, the general introduction otherwise.
WelcomeTexts decideWelcomeTexts(bool contactsRestricted);

// The welcome page's model: follows the registry's contact restriction and gives the page the
// texts decideWelcomeTexts chooses for it.
class WelcomeModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool restricted READ restricted NOTIFY restrictedChanged)
    Q_PROPERTY(QString titleKey READ titleKey NOTIFY restrictedChanged)
    Q_PROPERTY(QString descriptionKey READ descriptionKey NOTIFY restrictedChanged)

public:
    explicit WelcomeModel(QObject *parent = nullptr);
    ~WelcomeModel() override;

    void classBegin() override {}
    void componentComplete() override;
    // Follows the registry's contact restriction; without one, contacts count as unrestricted.
    void attach(AppServices &services);

    bool restricted() const { return restricted_.value(); }
    QString titleKey() const { return decideWelcomeTexts(restricted()).titleKey; }
    QString descriptionKey() const { return decideWelcomeTexts(restricted()).descriptionKey; }

Q_SIGNALS:
    void restrictedChanged();

private:
    std::shared_ptr<ContactRestriction> source_;
    Q_OBJECT_BINDABLE_PROPERTY(WelcomeModel, bool, restricted_, &WelcomeModel::restrictedChanged)
};

} // namespace wendloper
