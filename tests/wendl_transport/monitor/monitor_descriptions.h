#pragma once

// The hand-written session descriptions of tests/vectors/monitor/ and the edits the cases make.

#include "support/vectors.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

namespace wendl::test {

inline QString monitorDescription(const char *name)
{
    return QString::fromUtf8(readVector(QStringLiteral("monitor/") + QLatin1String(name)));
}

// The description's lines, without the empty one after its final CR LF.
inline QStringList descriptionLines(const QString &description)
{
    QStringList lines = description.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.back().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

inline QString joinDescription(const QStringList &lines)
{
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// The first line equal to `from` (or, with a trailing '*', beginning with it) replaced by `to`;
// an empty `to` removes it. Fails the test when no line matches.
inline QString replaceLine(const QString &description, const QString &from, const QString &to)
{
    QStringList lines = descriptionLines(description);
    const bool prefix = from.endsWith(QLatin1Char('*'));
    const QString text = prefix ? from.chopped(1) : from;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (prefix ? lines[i].startsWith(text) : lines[i] == text) {
            if (to.isEmpty()) {
                lines.removeAt(i);
            } else {
                lines[i] = to;
            }
            return joinDescription(lines);
        }
    }
    ADD_FAILURE() << "no line " << from.toStdString();
    return description;
}

// `line` put in front of the first line beginning with `before`.
inline QString insertBefore(const QString &description, const QString &before, const QString &line)
{
    QStringList lines = descriptionLines(description);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(before)) {
            lines.insert(i, line);
            return joinDescription(lines);
        }
    }
    ADD_FAILURE() << "no line beginning " << before.toStdString();
    return description;
}

inline QString appendLines(const QString &description, const QStringList &more)
{
    return joinDescription(descriptionLines(description) + more);
}

} // namespace wendl::test
