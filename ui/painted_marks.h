// Marks for control characters painted with the widget's own font, small letters stepping down
// from corner to corner ("LF" for a line feed), so that text holding them needs no font of its
// own at start-up.
#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QString>

class QPainter;
class QPointF;

class PaintedMarks {
  public:
    explicit PaintedMarks(const QFont& font);

    // How wide the text is when drawn by draw().
    qreal width(const QString& shown) const;

    // Draws the text (control pictures and all) with its left end on the baseline at origin.
    void draw(QPainter& painter, const QPointF& origin, const QString& shown) const;

  private:
    qreal markWidth(const QString& abbreviation) const;
    void drawMark(QPainter& painter, const QPointF& origin, const QString& abbreviation) const;

    QFont m_font;
    QFont m_small;
    QFontMetricsF m_metrics;
    QFontMetricsF m_smallMetrics;
};
