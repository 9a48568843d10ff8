// The start-up baseline: a Qt application showing one empty window of the given size. With
// --controls it also holds one of each standard control the app uses, with short texts, which
// separates what the toolkit's controls and fonts cost from what BenchTalk adds.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>

#include <cstdlib>
#include <cstring>

namespace {

void addControls(QWidget& window)
{
    auto* list = new QListWidget(&window);
    list->setGeometry(40, 8, 393, 95);
    list->addItems({"Instrument one", "Instrument two", "Instrument three"});
    auto* response = new QLineEdit(&window);
    response->setGeometry(40, 176, 393, 113);
    auto* command = new QLineEdit(QStringLiteral("*IDN?"), &window);
    command->setGeometry(40, 320, 393, 25);
    auto* label = new QLabel(QStringLiteral("Label"), &window);
    label->setGeometry(40, 152, 145, 17);
    auto* button = new QPushButton(QStringLiteral("Button"), &window);
    button->setGeometry(64, 368, 97, 33);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    const int width = argc > 2 ? std::atoi(argv[1]) : 640;
    const int height = argc > 2 ? std::atoi(argv[2]) : 480;
    window.resize(width, height);
    window.setWindowTitle(QStringLiteral("minimal window"));
    if (argc > 3 && std::strcmp(argv[3], "--controls") == 0) {
        addControls(window);
    }
    window.show();
    return app.exec();
}
