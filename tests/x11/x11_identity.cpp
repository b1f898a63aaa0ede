// How the running program is known to the desktop: its windows' class is the one its desktop
// entry names, so that a dock or task bar shows the windows with their launcher, and the
// windows carry the program's icon. The program is started whole.
#include "x11/X11Support.h"

#include <QColor>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace dosixtest;

class IdentityX11Test : public QObject {
    Q_OBJECT

private slots:
    void cleanup() {
        if (running.state() != QProcess::NotRunning) {
            running.terminate();
            if (!running.waitForFinished(10000)) {
                running.kill();
                running.waitForFinished();
            }
        }
    }

    void windowsAreTheDesktopEntrys() {
        const QString entryPath = QFINDTESTDATA("../../packaging/calderdosixxe.desktop");
        QFile entry(entryPath);
        QVERIFY2(entry.open(QIODevice::ReadOnly), qPrintable(entryPath));
        const QString text = QString::fromUtf8(entry.readAll());
        static const QRegularExpression wmClassKey(QStringLiteral("^StartupWMClass=(.+)$"),
                                                   QRegularExpression::MultilineOption);
        const QString wmClass = wmClassKey.match(text).captured(1);
        QVERIFY2(!wmClass.isEmpty(), qPrintable(text));

        QVERIFY(config.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        running.setProcessEnvironment(environment);
        running.setProcessChannelMode(QProcess::ForwardedChannels);
        running.start(QStringLiteral(DOSIX_PROGRAM), {});
        QVERIFY2(running.waitForStarted(), qPrintable(running.errorString()));

        // The main window and, with no port stored, the port window: each of them.
        QList<x11::ClientWindow> windows;
        QTRY_VERIFY_WITH_TIMEOUT((windows = programWindows()).size() == 2, 10000);
        for (const x11::ClientWindow& window : windows) {
            QCOMPARE(x11::windowClass(window.id).value(1), wmClass);
            const QList<QImage> icons = x11::icons(window.id);
            QVERIFY2(!icons.isEmpty(), qPrintable(window.title));
            // The housing dark blue at its lower left, the rotor light beside its hub (points
            // of the 64 x 64 drawing).
            for (const QImage& icon : icons) {
                const int size = icon.width();
                QCOMPARE(icon.height(), size);
                QVERIFY(size >= 16);
                const QColor housing = icon.pixelColor(size * 12 / 64, size * 54 / 64);
                QVERIFY2(isNear(housing, QColor(0x1f, 0x4e, 0x79)), qPrintable(housing.name()));
                QVERIFY(icon.pixelColor(size * 22 / 64, size * 26 / 64).lightness() > 200);
            }
        }
    }

private:
    QList<x11::ClientWindow> programWindows() const {
        QList<x11::ClientWindow> windows = x11::clientWindows();
        windows.removeIf(
            [this](const x11::ClientWindow& window) { return window.pid != running.processId(); });
        return windows;
    }

    static bool isNear(const QColor& a, const QColor& b) {
        return qAbs(a.red() - b.red()) < 24 && qAbs(a.green() - b.green()) < 24 &&
               qAbs(a.blue() - b.blue()) < 24 && a.alpha() > 200;
    }

    QTemporaryDir config;
    QProcess running;
};

DOSIX_X11_TEST_MAIN(IdentityX11Test)
#include "x11_identity.moc"
