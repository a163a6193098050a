#pragma once

#include "controller/toolkit_translations.h"
#include "l10n/app_locale.h"

#include <QLocale>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

class QQmlEngine;

namespace wendloper {

class AppLocalizations;

// The locale the UI shows, as one QML singleton ("Localization" in module Wendloper) per
// engine: the resolved locale, its catalogue's texts, the toolkit's texts (with the fallbacks)
// and the reading direction that mirrors the layout.
class LocaleController : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Localization)
    QML_SINGLETON
    Q_PROPERTY(QString localeName READ localeName NOTIFY localeChanged)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY localeChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY localeChanged)
    Q_PROPERTY(int layoutDirection READ layoutDirection NOTIFY localeChanged)

public:
    explicit LocaleController(QObject *parent = nullptr);
    ~LocaleController() override;

    static LocaleController *of(QQmlEngine &engine);
    // The instance of the engine that created `object`, or nullptr outside QML.
    static LocaleController *of(const QObject *object);

    // Hands `apply` the catalogue of `object`'s engine now and after every change of locale, for
    // as long as `object` lives; nothing outside QML.
    static void followCatalogue(QObject *object,
                                std::function<void(std::shared_ptr<const AppLocalizations>)> apply);

    // Resolves the preferred locales (the platform's when none) against the supported ones.
    void resolve(const std::optional<QList<AppLocale>> &preferred = std::nullopt);
    void setLocale(const AppLocale &resolved);

    const AppLocale &locale() const { return locale_; }
    // The locale for QML's own formatting and AppUi::locale().
    QLocale qlocale() const { return locale_.toQLocale(); }
    std::shared_ptr<const AppLocalizations> catalogue() const { return catalogue_; }
    const ToolkitTranslations &toolkitTranslations() const { return toolkit_; }

    QString localeName() const;
    // Every getter of the catalogue by key name.
    QVariantMap texts() const { return texts_; }
    // A method of the catalogue by key name with its arguments; "" and a warning for an unknown
    // key or arguments that do not fit.
    Q_INVOKABLE QString message(const QString &key, const QVariantList &args) const;
    bool rightToLeft() const { return rightToLeft_; }
    int layoutDirection() const { return rightToLeft_ ? Qt::RightToLeft : Qt::LeftToRight; }

Q_SIGNALS:
    void localeChanged();

private:
    AppLocale locale_;
    std::shared_ptr<const AppLocalizations> catalogue_;
    QVariantMap texts_;
    ToolkitTranslations toolkit_;
    bool rightToLeft_ = false;
};

} // namespace wendloper
