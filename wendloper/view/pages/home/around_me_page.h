#pragma once

// The Around me tab: People (the nearby people list with its filters) or Messages (the public
// area), the selector above them, and People again whenever the people counter is bumped.

#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace wendloper {

class AppUi;
class ContactAccessService;
class DevicesController;

struct AroundMeInputs {
    int section = 0;
    bool compact = false;
    // MessageComposer.needsCompactLayout.
    bool composerCompact = false;
    bool restricted = false;
    bool statusFiltered = false;
    bool typeFiltered = false;
    bool genderChosen = false;
};

struct AroundMeLook {
    bool selectorShown = false;
    bool filtersShown = false;
    bool resetShown = false;
    bool restrictedHint = false;
    bool areaCompact = false;
};

AroundMeLook decideAroundMe(const AroundMeInputs &inputs);

class AroundMePageModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY changed)
    // The window height and the on-screen keyboard's height, for the composer's compact rule.
    Q_PROPERTY(double screenHeight READ screenHeight WRITE setScreenHeight NOTIFY changed)
    Q_PROPERTY(double keyboardInset READ keyboardInset WRITE setKeyboardInset NOTIFY changed)
    Q_PROPERTY(int section READ section NOTIFY changed)
    // The people nearby (the first section) are shown.
    Q_PROPERTY(bool peopleShown READ peopleShown NOTIFY changed)
    Q_PROPERTY(bool selectorShown READ selectorShown NOTIFY changed)
    Q_PROPERTY(bool filtersShown READ filtersShown NOTIFY changed)
    Q_PROPERTY(bool resetShown READ resetShown NOTIFY changed)
    Q_PROPERTY(bool restrictedHint READ restrictedHint NOTIFY changed)
    Q_PROPERTY(bool areaCompact READ areaCompact NOTIFY changed)

public:
    explicit AroundMePageModel(QObject *parent = nullptr);
    ~AroundMePageModel() override;

    void classBegin() override {}
    void componentComplete() override;

    bool compact() const { return compact_; }
    void setCompact(bool compact);
    double screenHeight() const { return screenHeight_; }
    void setScreenHeight(double height);
    double keyboardInset() const { return keyboardInset_; }
    void setKeyboardInset(double inset);
    int section() const { return section_; }
    bool peopleShown() const { return section_ == 0; }
    bool selectorShown() const { return look().selectorShown; }
    bool filtersShown() const { return look().filtersShown; }
    bool resetShown() const { return look().resetShown; }
    bool restrictedHint() const { return look().restrictedHint; }
    bool areaCompact() const { return look().areaCompact; }

    Q_INVOKABLE void select(int section);
    // Clears the genders and sets status, type and sort back to all and none.
    Q_INVOKABLE void resetFilters();

Q_SIGNALS:
    void changed();
    // The section's choice takes the keyboard focus from any field.
    void focusReleased();

private:
    AroundMeLook look() const;
    void watchUi();

    std::shared_ptr<AppUi> ui_;
    std::shared_ptr<DevicesController> devices_;
    std::shared_ptr<ContactAccessService> contacts_;
    std::vector<QPropertyNotifier> observers_;
    QPropertyNotifier peopleRequests_;
    int section_ = 0;
    bool compact_ = false;
    double screenHeight_ = 0;
    double keyboardInset_ = 0;
};

} // namespace wendloper
