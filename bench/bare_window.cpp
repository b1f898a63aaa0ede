// The reference of bench_startup: a bare Qt Widgets window, as small a window program as Qt
// makes, shown and waiting for its end.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.resize(334, 163);
    window.show();
    return app.exec();
}
