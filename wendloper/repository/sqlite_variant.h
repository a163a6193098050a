#pragma once

// A column value read from SQLite as the QVariant the screens bind to.

#include "repository/sqlite_connection.h"

#include <QVariant>

namespace wendloper {

// NULL as an invalid QVariant, integers as qlonglong, reals, text and blobs as themselves.
QVariant sqliteVariant(const SqliteValue &value);

} // namespace wendloper
