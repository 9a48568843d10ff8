// Saves the whole X screen as a PNG, so a run's end state can be looked at afterwards; with
// --brightness X Y WIDTH HEIGHT, prints the mean brightness (0 to 255) of that part instead.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    if (argc == 6 && std::strcmp(argv[1], "--brightness") == 0) {
        const QRect area(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                         std::atoi(argv[5]));
        const QImage image = shot.copy(area).toImage();
        double sum = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                sum += qGray(image.pixel(x, y));
            }
        }
        const double pixels = static_cast<double>(image.width()) * image.height();
        std::printf("%.0f\n", pixels > 0 ? sum / pixels : 0.0);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.png | --brightness X Y WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
