#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace wendloper {

class AppLocalizations;

// The number of onboarding steps a user goes through.
inline constexpr int kOnboardingSteps = 4;

// "Step <step> of 4" in the catalogue's words.
QString onboardingProgressText(const AppLocalizations &texts, int step);

// The line at the top of an onboarding screen that tells its step. In QML it takes the texts of
// the UI's locale when it is created and follows them.
class OnboardingProgressModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(int step READ step WRITE setStep NOTIFY changed)
    Q_PROPERTY(int total READ total CONSTANT)
    Q_PROPERTY(QString text READ text NOTIFY changed)

public:
    explicit OnboardingProgressModel(QObject *parent = nullptr);
    ~OnboardingProgressModel() override;

    void setTexts(std::shared_ptr<const AppLocalizations> texts);

    int step() const { return step_; }
    void setStep(int step);
    static int total() { return kOnboardingSteps; }
    QString text() const;

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<const AppLocalizations> texts_;
    int step_ = 1;
};

} // namespace wendloper
