#pragma once
// What a screen reader meets under a widget: every visible leaf of the
// accessibility tree must say what it is (a name), except separators.
#include <functional>

#include <QAccessible>
#include <QStringList>
#include <QWidget>

namespace a11ytest {

// The name a screen reader reads for a widget ("<none>" without an interface).
inline QString accessibleName(QWidget* widget)
{
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
    return a ? a->text(QAccessible::Name) : QStringLiteral("<none>");
}

// The visible leaves with no name, described by role and object name.
inline QStringList unnamedControls(QWidget* root)
{
    QStringList unnamed;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* a) {
        for (int i = 0; i < a->childCount(); ++i) {
            QAccessibleInterface* child = a->child(i);
            if (!child || child->state().invisible) continue;
            if (child->childCount() > 0) {
                walk(child);
                continue;
            }
            if (child->role() == QAccessible::Separator) continue;
            if (child->text(QAccessible::Name).trimmed().isEmpty()) {
                const QObject* object = child->object();
                unnamed << QStringLiteral("role %1 %2 %3")
                               .arg(int(child->role()))
                               .arg(object ? QString::fromLatin1(object->metaObject()->className()) : QString())
                               .arg(object ? object->objectName() : QString());
            }
        }
    };
    if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(root)) walk(a);
    return unnamed;
}

} // namespace a11ytest
