// A bare Qt Widgets program that shows one window of the download window's size, for comparing start-up.
// With --label the window shows one line of text, so that the start-up includes loading the fonts.
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bench bare window"));
    window.setFixedSize(382, 163);
    if (argc > 1 && std::strcmp(argv[1], "--label") == 0)
        (new QLabel(QStringLiteral("Download Address:"), &window))->move(3, 2);
    window.show();
    return app.exec();
}
