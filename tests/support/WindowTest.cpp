#include "WindowTest.h"

#include <QAccessible>
#include <QFrame>
#include <QMap>
#include <QWidget>

namespace dosixtest {

QStringList accessibleNameFaults(QWidget* window) {
    QStringList faults;
    QMap<QString, QString> owners; // name -> control
    for (QWidget* control : window->findChildren<QWidget*>()) {
        const QString id = control->objectName();
        if (id.isEmpty() || id.startsWith(QLatin1String("qt_")) ||
            control->metaObject() == &QFrame::staticMetaObject || !control->isVisibleTo(window))
            continue;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        const QString name = accessible ? accessible->text(QAccessible::Name) : QString();
        if (name.isEmpty())
            faults.append(id + QStringLiteral(" has no name"));
        else if (owners.contains(name))
            faults.append(QStringLiteral("%1 and %2 are both \"%3\"").arg(owners[name], id, name));
        else
            owners.insert(name, id);
    }
    return faults;
}

} // namespace dosixtest
