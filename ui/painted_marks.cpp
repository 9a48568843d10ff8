#include "painted_marks.h"

#include "control_pictures.h"

#include <QPainter>

namespace {

// The marks' letters against the text's, and the room on each side of a mark.
constexpr qreal kLetterScale = 0.65;
constexpr qreal kSideBearing = 0.08; // of the text's height

// Splits the shown text into runs of plain text and single marks, in order.
template <typename Visit> void forEachRun(const QString& shown, Visit visit)
{
    qsizetype start = 0;
    for (qsizetype at = 0; at < shown.size(); ++at) {
        const QString abbreviation = controlAbbreviation(shown.at(at));
        if (abbreviation.isEmpty()) {
            continue;
        }
        if (at > start) {
            visit(shown.mid(start, at - start), QString());
        }
        visit(QString(), abbreviation);
        start = at + 1;
    }
    if (start < shown.size()) {
        visit(shown.mid(start), QString());
    }
}

QFont smaller(QFont font)
{
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * kLetterScale);
    } else {
        font.setPixelSize(qMax(1, qRound(font.pixelSize() * kLetterScale)));
    }
    return font;
}

} // namespace

PaintedMarks::PaintedMarks(const QFont& font)
    : m_font(font), m_small(smaller(font)), m_metrics(m_font), m_smallMetrics(m_small)
{
}

qreal PaintedMarks::markWidth(const QString& abbreviation) const
{
    qreal letters = 0;
    for (const QChar letter : abbreviation) {
        letters += m_smallMetrics.horizontalAdvance(letter);
    }
    return letters + 2 * kSideBearing * m_metrics.height();
}

qreal PaintedMarks::width(const QString& shown) const
{
    qreal total = 0;
    forEachRun(shown, [&](const QString& text, const QString& abbreviation) {
        total +=
            abbreviation.isEmpty() ? m_metrics.horizontalAdvance(text) : markWidth(abbreviation);
    });
    return total;
}

// The first letter sits at the height of a capital, the last on the baseline, as the standard
// pictures of these characters are drawn.
void PaintedMarks::drawMark(QPainter& painter, const QPointF& origin,
                            const QString& abbreviation) const
{
    const qreal top = origin.y() - m_metrics.capHeight() + m_smallMetrics.capHeight();
    const auto steps = static_cast<qreal>(abbreviation.size() - 1);
    const qreal drop = steps > 0 ? (origin.y() - top) / steps : 0;
    qreal x = origin.x() + kSideBearing * m_metrics.height();
    for (qsizetype index = 0; index < abbreviation.size(); ++index) {
        const QChar letter = abbreviation.at(index);
        painter.drawText(QPointF(x, top + drop * static_cast<qreal>(index)), QString(letter));
        x += m_smallMetrics.horizontalAdvance(letter);
    }
}

void PaintedMarks::draw(QPainter& painter, const QPointF& origin, const QString& shown) const
{
    QPointF at = origin;
    forEachRun(shown, [&](const QString& text, const QString& abbreviation) {
        if (abbreviation.isEmpty()) {
            painter.setFont(m_font);
            painter.drawText(at, text);
            at.rx() += m_metrics.horizontalAdvance(text);
        } else {
            painter.setFont(m_small);
            drawMark(painter, at, abbreviation);
            at.rx() += markWidth(abbreviation);
        }
    });
}
