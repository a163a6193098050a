#pragma once

// Finding items of a rendered screen by objectName.

#include <QQuickItem>
#include <QString>

namespace wendl::test {

// The first item named `objectName` in the visual tree below `item` (itself included), or nullptr.
inline QQuickItem *findItem(QQuickItem *item, const QString &objectName)
{
    if (!item) {
        return nullptr;
    }
    if (item->objectName() == objectName) {
        return item;
    }
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = findItem(child, objectName)) {
            return found;
        }
    }
    return nullptr;
}

} // namespace wendl::test
