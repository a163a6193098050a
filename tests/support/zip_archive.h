#pragma once

// Small ZIP archives for tests: named entries (a name ending in "/" is a directory), deflated.

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace wendl::test {

QByteArray zipArchive(const std::vector<std::pair<QString, QByteArray>> &entries);

} // namespace wendl::test
