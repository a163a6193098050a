#pragma once

#include <QDate>
#include <QString>

#include <optional>

namespace wendloper {

// The UI toolkit's localized texts for Gregorian dates in one locale, as the date picker uses them.
class ToolkitDateTexts {
public:
    virtual ~ToolkitDateTexts() = default;

    // The date in the locale's compact numeric format (year, month and day).
    virtual QString formatCompactDate(const QDate &date) const = 0;
    // The date the whole text writes in that format, read strictly; none when it does not read.
    virtual std::optional<QDate> parseCompactDate(const QString &text) const = 0;
    // The number in the locale's decimal pattern and digits.
    virtual QString formatDecimal(int number) const = 0;
};

// The toolkit's date texts from ICU: the locale's pattern for the skeleton "yMd" in the
// Gregorian calendar (also where the locale's own calendar is another), and its digits.
class IcuToolkitDateTexts : public ToolkitDateTexts {
public:
    // `localeName` as the formatter takes it ("en", "pa_Arab", "zh_TW").
    explicit IcuToolkitDateTexts(QString localeName) : localeName_(std::move(localeName)) {}

    QString formatCompactDate(const QDate &date) const override;
    std::optional<QDate> parseCompactDate(const QString &text) const override;
    QString formatDecimal(int number) const override;

private:
    QString localeName_;
};

} // namespace wendloper
