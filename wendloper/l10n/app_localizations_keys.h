#pragma once

#include "l10n/app_localizations.h"

#include <QStringView>

#include <array>
#include <initializer_list>

namespace wendloper::l10n {

// The keys of the catalogue as data, for lookups by name (screens, tests and lints).
enum class ParamType { int_, text, any };

struct GetterEntry {
    QStringView name;
    QString (AppLocalizations::*getter)() const;
};

struct MethodEntry {
    QStringView name;
    std::initializer_list<ParamType> params;
    QString (*call)(const AppLocalizations &catalogue, const QVariantList &arguments);
};

const std::array<GetterEntry, 796> &getterTable();
const std::array<MethodEntry, 63> &methodTable();

} // namespace wendloper::l10n
