// The yardstick: a bare Qt program that shows one window and runs its event loop.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.setWindowTitle(QStringLiteral("bare"));
    w.resize(795, 535);
    w.show();
    return app.exec();
}
