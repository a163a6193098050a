#pragma once

#include <QString>

#include <initializer_list>

namespace wendloper::l10n {

// The forms a counted text may supply, in the order of the CLDR plural categories.
enum class PluralForm : unsigned char { zero, one, two, few, many, other };

// A set of forms.
class PluralForms {
public:
    constexpr PluralForms(std::initializer_list<PluralForm> forms)
    {
        for (PluralForm form : forms) {
            bits_ |= bit(form);
        }
    }
    constexpr bool contains(PluralForm form) const { return bits_ & bit(form); }

private:
    static constexpr unsigned bit(PluralForm form) { return 1u << static_cast<unsigned>(form); }
    unsigned bits_ = 0;
};

// The form that serves `count` under the plural rules of `localeName`, among the `supplied` forms
// (which always hold other): the zero, one or two form for exactly 0, 1 or 2 when supplied, else
// the form of the count's CLDR category, two falling back to few, every missing form to other. A
// `countless` form (one that does not write the count, such as "one group") serves only its own
// exact count; any other count of its category takes the other form.
PluralForm selectPluralForm(const QString &localeName, qint64 count, PluralForms supplied, PluralForms countless);

// An integer argument as the catalogue writes it: ASCII digits, no grouping, "-" when negative.
QString integerText(qint64 value);
// An integer in the decimal pattern of the locale (its digits and grouping).
QString decimalText(qint64 value, const QString &localeName);

} // namespace wendloper::l10n
