// A bare Qt Widgets program that shows one window of the download window's size, for comparing start-up.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bench bare window"));
    window.setFixedSize(382, 163);
    window.show();
    return app.exec();
}
