// The start-up baseline: a Qt application showing one empty window of the given size.
#include <QApplication>
#include <QWidget>

#include <cstdlib>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    const int width = argc > 2 ? std::atoi(argv[1]) : 640;
    const int height = argc > 2 ? std::atoi(argv[2]) : 480;
    window.resize(width, height);
    window.setWindowTitle("minimal window");
    window.show();
    return app.exec();
}
