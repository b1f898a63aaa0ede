#include "WindowTest.h"

#include "pump/StationSetup.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"

#include <QAccessible>
#include <QDir>
#include <QFrame>
#include <QMap>
#include <QWidget>

namespace dosixtest {

std::unique_ptr<MainWindow> startWindowProgram(const ProgramOptions& options) {
    auto setup = std::make_unique<StationSetup>();
    setup->settings().serviceMode = options.serviceMode;
    PumpStation& station = setup->build();
    if (options.portLister)
        station.setPortLister(options.portLister);
    return std::make_unique<MainWindow>(std::move(setup));
}

QList<PortEntry> noPorts(QString* error) {
    if (error)
        *error = QString();
    return {};
}

PortWindow* portWindow(int pump) {
    return windowNamed<PortWindow>(pump == 0 ? QStringLiteral("FPortSet")
                                             : QStringLiteral("FPortSet%1").arg(pump));
}

QList<PortEntry> folderPortsOnly(QString* error) {
    QList<PortEntry> ports = listSerialPorts(error);
    const QStringList entries =
        QDir(portFolder()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    ports.removeIf([&](const PortEntry& port) { return !entries.contains(port.name); });
    return ports;
}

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
