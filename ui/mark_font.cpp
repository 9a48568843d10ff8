#include "mark_font.h"

#include <QFont>
#include <QFontDatabase>
#include <QToolTip>
#include <QWidget>

namespace {

// Tried after the widget's own family and before the system's fallback search, which would
// otherwise scan every installed font for a glyph few of them have.
QFont withMarks(QFont font, const QString& marks)
{
    font.setFamilies({font.family(), marks});
    return font;
}

const QString& markFamily()
{
    static const QString family = [] {
        const int id =
            QFontDatabase::addApplicationFont(QStringLiteral(":/benchtalk/benchtalk-marks.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        const QString name = families.isEmpty() ? QString() : families.front();
        if (!name.isEmpty()) {
            QToolTip::setFont(withMarks(QToolTip::font(), name));
        }
        return name;
    }();
    return family;
}

} // namespace

void useMarkFont(QWidget& widget)
{
    if (const QString& marks = markFamily(); !marks.isEmpty()) {
        widget.setFont(withMarks(widget.font(), marks));
    }
}
