/*
 * Builds the main window for a test and inspects windows for faults that a user would notice. The
 * two fault finders walk the child widgets of a window and return readable lines, so an empty list
 * means that nothing was found and a failing test can print the rest. They judge visibility
 * relative to the window given, which therefore need not be on screen. The port listers have the
 * same signature and can replace the real one through the program options.
 */
#include "WindowTest.h"

#include "pump/StationSetup.h"
#include "ui/MainWindow.h"
#include "ui/PortWindow.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QDir>
#include <QFrame>
#include <QLineEdit>
#include <QMap>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>

namespace dosixtest {

std::unique_ptr<MainWindow> startWindowProgram(const ProgramOptions& options) {
    auto setup = std::make_unique<StationSetup>();
    // The mode has to be in the settings before build() is called. The lister is likewise replaced
    // before the window exists, so the window cannot ask the real one first.
    setup->settings().serviceMode = options.serviceMode;
    PumpStation& station = setup->build();
    if (options.portLister)
        station.setPortLister(options.portLister);
    return std::make_unique<MainWindow>(std::move(setup));
}

QList<PortEntry> noPorts(QString* error) {
    // The error is cleared so that having no ports does not read as a failed listing; the pointer
    // may be null.
    if (error)
        *error = QString();
    return {};
}

QString focusedName() {
    QWidget* widget = QApplication::focusWidget();
    // Focus may sit on an unnamed inner child of a control, so the nearest named ancestor answers
    // for it. The result is empty when nothing has the focus or no ancestor has a name.
    while (widget && widget->objectName().isEmpty())
        widget = widget->parentWidget();
    return widget ? widget->objectName() : QString();
}

PortWindow* portWindow(int pump) {
    // Pump 0 has no number in its window name: 0 gives FPortSet, 2 gives FPortSet2.
    return windowNamed<PortWindow>(pump == 0 ? QStringLiteral("FPortSet")
                                             : QStringLiteral("FPortSet%1").arg(pump));
}

QList<PortEntry> folderPortsOnly(QString* error) {
    QList<PortEntry> ports = listSerialPorts(error);
    // QDir::System is needed to list device files, sockets and broken links too; without it ports
    // of those kinds would be dropped below.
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
        // The class is compared exactly: a plain QFrame is skipped as decoration, while classes
        // derived from it, such as QLabel, are still checked. Names starting with qt_ belong to
        // Qt's own inner widgets.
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

namespace {

QString nameOf(const QWidget* widget) {
    QString name;
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (!w->objectName().isEmpty()) {
            name = w->objectName() + (name.isEmpty() ? QString() : '/' + name);
            break;
        }
    // Without any named ancestor the class name has to do.
    return name.isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : name;
}

// A text of one line (or more, the widest of them) in the widget's font.
int textWidth(const QWidget* widget, const QString& text) {
    int widest = 0;
    // The ampersand marks a shortcut key and is not drawn, so "&Start" is measured as "Start".
    const QString shown = QString(text).remove(QLatin1Char('&'));
    for (const QString& line : shown.split(QLatin1Char('\n')))
        widest = std::max(widest, widget->fontMetrics().horizontalAdvance(line));
    return widest;
}

} // namespace

QStringList textFitFaults(QWidget* window) {
    QStringList faults;
    const auto check = [&](const QWidget* widget, const QString& text, int room) {
        const int need = textWidth(widget, text);
        // Text exactly as wide as its room still fits.
        if (need > room)
            faults.append(QStringLiteral("%1: \"%2\" needs %3 px, has %4")
                              .arg(nameOf(widget), text)
                              .arg(need)
                              .arg(room));
    };
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(window) || widget->objectName().startsWith(QLatin1String("qt_")))
            continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            // Wrapped text can take more lines instead of width, and the tags of rich text would
            // be measured as if they were shown.
            if (label->wordWrap() || label->text().isEmpty() || label->textFormat() == Qt::RichText)
                continue;
            // An automatic indent is negative and counts as 0. With margin 2 and indent 5, 9 px
            // are taken off the contents width.
            const int margins = 2 * label->margin() + std::max(0, label->indent());
            check(label, label->text(), label->contentsRect().width() - margins);
        } else if (auto* check_ = qobject_cast<QCheckBox*>(widget)) {
            QStyleOptionButton option;
            // initFrom() copies the rectangle, font and state of the widget; the style works out
            // its areas from these.
            option.initFrom(check_);
            option.text = check_->text();
            const QRect room =
                check_->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, check_);
            check(check_, check_->text(),
                  std::min(room.right(), check_->width() - 1) - room.left());
        } else if (auto* push = qobject_cast<QPushButton*>(widget)) {
            if (push->text().isEmpty())
                continue;
            QStyleOptionButton option;
            option.initFrom(push);
            option.text = push->text();
            option.icon = push->icon();
            option.iconSize = push->iconSize();
            const QRect room =
                push->style()->subElementRect(QStyle::SE_PushButtonContents, &option, push);
            // An icon shares the contents area with the text: at 16 px it takes 20 px from it.
            const int icon = push->icon().isNull() ? 0 : push->iconSize().width() + 4;
            check(push, push->text(), room.width() - icon);
        } else if (auto* tool = qobject_cast<QToolButton*>(widget)) {
            if (tool->text().isEmpty() || tool->toolButtonStyle() == Qt::ToolButtonIconOnly)
                continue;
            // The size hint already includes icon, text and padding, so it is compared with the
            // whole button instead of going through check().
            if (tool->sizeHint().width() > tool->width())
                faults.append(QStringLiteral("%1: \"%2\" needs %3 px, has %4")
                                  .arg(nameOf(tool), tool->text())
                                  .arg(tool->sizeHint().width())
                                  .arg(tool->width()));
        } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
            if (group->title().isEmpty())
                continue;
            QStyleOptionGroupBox option;
            option.initFrom(group);
            option.text = group->title();
            option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
            // The style places the title according to the text and parts set in the option, so
            // both must be filled in before asking.
            const QRect label = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                               QStyle::SC_GroupBoxLabel, group);
            check(group, group->title(),
                  std::min(label.right(), group->width() - 1) - label.left());
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            QStyleOptionComboBox option;
            option.initFrom(combo);
            option.editable = combo->isEditable();
            const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                               QStyle::SC_ComboBoxEditField, combo);
            // Every entry is measured, not just the current one, so a long choice is found without
            // being selected.
            for (int i = 0; i < combo->count(); ++i)
                check(combo, combo->itemText(i), field.width() - 4);
        } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget)) {
            // Only the value shown now is measured; to test the widest one, set it before the
            // call.
            if (QLineEdit* edit = spin->findChild<QLineEdit*>())
                check(spin, edit->text(), edit->contentsRect().width() - 4);
        } else if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
            // This too depends on the current value: a bar that has no text yet is passed over.
            if (bar->isTextVisible() && !bar->text().isEmpty())
                check(bar, bar->text(), bar->width() - 4);
        }
    }
    return faults;
}

} // namespace dosixtest
