/*
 * Loads the Qt translation file for a locale and keeps it installed in the application until the
 * next load() or destruction.
 */
#include "controller/toolkit_translations.h"

#include "controller/locale_resolution.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace wendloper {

ToolkitTranslations::ToolkitTranslations() = default;

ToolkitTranslations::~ToolkitTranslations()
{
    if (translator_) {
        QCoreApplication::removeTranslator(translator_.get());
    }
}

AppLocale ToolkitTranslations::toolkitLocale(const AppLocale &locale)
{
    return systemFallbackLocale(locale).value_or(locale);
}

bool ToolkitTranslations::load(const AppLocale &locale)
{
    // The old texts go first, so after a failed load nothing stays installed and loadedFile_ is
    // empty.
    if (translator_) {
        QCoreApplication::removeTranslator(translator_.get());
        translator_.reset();
        loadedFile_.clear();
    }
    auto translator = std::make_unique<QTranslator>();
    // QTranslator also tries shorter names, so a request for qt_fr_CA can be met by qt_fr.
    if (!translator->load(toolkitLocale(locale).toQLocale(), QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    loadedFile_ = translator->filePath();
    translator_ = std::move(translator);
    QCoreApplication::installTranslator(translator_.get());
    return true;
}

} // namespace wendloper
