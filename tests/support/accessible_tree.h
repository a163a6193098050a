#pragma once

// A window's accessibility tree as a screen reader meets it: every node with its name, role and
// whether it is shown and enabled, and the controls among them that a reader could not name.

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <string>
#include <vector>

namespace wendl::test {

struct AccessibleNode {
    QString name;
    QString description;
    QAccessible::Role role = QAccessible::NoRole;
    // Neither it nor any node above it is invisible.
    bool showing = false;
    bool enabled = false;
    QObject *object = nullptr;
    QAccessible::Role parentRole = QAccessible::NoRole;
};

namespace accessible_detail {

inline void collect(QAccessibleInterface *node, bool showing, QAccessible::Role parentRole,
                    std::vector<AccessibleNode> &out, int depth)
{
    // Deeper than any page: a cycle in the tree would otherwise never end.
    if (!node || !node->isValid() || depth > 200) {
        return;
    }
    const QAccessible::State state = node->state();
    const bool shown = showing && !state.invisible;
    QString name = node->text(QAccessible::Name);
    // Offscreen no assistive technology listens, so a button does not copy its later texts into its
    // name as it does under one: its text stands in.
    if (name.isEmpty() && node->object() && node->object()->inherits("QQuickAbstractButton")) {
        name = node->object()->property("text").toString();
    }
    out.push_back({name, node->text(QAccessible::Description), node->role(), shown, !state.disabled,
                   node->object(), parentRole});
    for (int i = 0; i < node->childCount(); ++i) {
        collect(node->child(i), shown, node->role(), out, depth + 1);
    }
}

} // namespace accessible_detail

// The nodes below `window`, in the tree's order. Accessibility is switched on first, as an
// assistive technology would, so that every control takes its role.
inline std::vector<AccessibleNode> accessibleNodes(QQuickWindow &window)
{
    QAccessible::setActive(true);
    std::vector<AccessibleNode> nodes;
    accessible_detail::collect(QAccessible::queryAccessibleInterface(&window), true, QAccessible::NoRole, nodes, 0);
    return nodes;
}

// The shown nodes named `name`, of `role` when one is given.
inline std::vector<AccessibleNode> shownNamed(const std::vector<AccessibleNode> &nodes, const QString &name,
                                              QAccessible::Role role = QAccessible::NoRole)
{
    std::vector<AccessibleNode> found;
    for (const AccessibleNode &node : nodes) {
        if (node.showing && node.name == name && (role == QAccessible::NoRole || node.role == role)) {
            found.push_back(node);
        }
    }
    return found;
}

// The nodes, one a line as role and name, for a failure's message.
inline std::string describe(const std::vector<AccessibleNode> &nodes)
{
    QStringList lines;
    for (const AccessibleNode &node : nodes) {
        lines.append(QStringLiteral("%1 '%2'%3").arg(int(node.role)).arg(node.name, node.showing ? "" : " (hidden)"));
    }
    return lines.join(QLatin1Char('\n')).toStdString();
}

// A description of each shown control (a button, switch, field, choice or tab) that has no name,
// one a line; empty when all have one.
inline std::string unnamedControls(const std::vector<AccessibleNode> &nodes)
{
    QStringList unnamed;
    for (const AccessibleNode &node : nodes) {
        switch (node.role) {
        case QAccessible::Button:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::EditableText:
        case QAccessible::ComboBox:
        case QAccessible::Slider:
        case QAccessible::SpinBox:
        case QAccessible::PageTab:
        case QAccessible::ListItem:
        case QAccessible::MenuItem:
            break;
        default:
            continue;
        }
        // A choice's field is read as the choice.
        if (node.showing && node.name.trimmed().isEmpty() && node.parentRole != QAccessible::ComboBox) {
            const QObject *object = node.object;
            unnamed.append(QStringLiteral("%1 \"%2\" (role %3)")
                               .arg(object ? QString::fromLatin1(object->metaObject()->className()) : QString(),
                                    object ? object->objectName() : QString())
                               .arg(int(node.role)));
        }
    }
    return unnamed.join(QLatin1Char('\n')).toStdString();
}

} // namespace wendl::test
