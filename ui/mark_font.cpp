#include "mark_font.h"

#include <QFont>
#include <QFontDatabase>
#include <QToolTip>
#include <QWidget>

#include <optional>

namespace {

const QString& markFamily()
{
    static const QString family = [] {
        const int id =
            QFontDatabase::addApplicationFont(QStringLiteral(":/benchtalk/benchtalk-marks.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.front();
    }();
    return family;
}

// Tried after the font's own family and before the system's fallback search, which would
// otherwise scan every installed font for a glyph few of them have. Null when it is there
// already, or when the marks font could not be loaded.
std::optional<QFont> withMarks(QFont font)
{
    const QString& marks = markFamily();
    if (marks.isEmpty() || font.families().contains(marks)) {
        return std::nullopt;
    }
    font.setFamilies({font.family(), marks});
    return font;
}

} // namespace

void useMarkFont(QWidget& widget)
{
    if (const std::optional<QFont> font = withMarks(widget.font())) {
        widget.setFont(*font);
    }
}

void useMarkFontInToolTips()
{
    if (const std::optional<QFont> font = withMarks(QToolTip::font())) {
        QToolTip::setFont(*font);
    }
}
