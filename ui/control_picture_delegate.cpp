#include "control_picture_delegate.h"

#include "control_pictures.h"
#include "mark_font.h"
#include "painted_marks.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace {

bool holdsMarks(const QString& shown)
{
    return std::any_of(shown.begin(), shown.end(),
                       [](QChar character) { return !controlAbbreviation(character).isEmpty(); });
}

// The shown text less its control pictures: what the style alone would draw.
QString withoutMarks(const QString& shown)
{
    QString plain;
    for (const QChar character : shown) {
        if (controlAbbreviation(character).isEmpty()) {
            plain.append(character);
        }
    }
    return plain;
}

QStyle* styleOf(const QStyleOptionViewItem& option)
{
    return option.widget != nullptr ? option.widget->style() : QApplication::style();
}

} // namespace

QString ControlPictureDelegate::displayText(const QVariant& value, const QLocale& locale) const
{
    if (value.typeId() == QMetaType::QString) {
        return visibleForm(value.toString()).shown;
    }
    return QStyledItemDelegate::displayText(value, locale);
}

void ControlPictureDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const
{
    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    if (!holdsMarks(item.text)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The style draws the row (background, selection, focus) without its text; the text and
    // its marks go on top, where the style would have put the text.
    const QString shown = item.text;
    item.text.clear();
    QStyle* style = styleOf(item);
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, item.widget);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, item.widget) + 1;
    const QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &item, item.widget)
                           .adjusted(margin, 0, -margin, 0);

    const QPalette::ColorGroup group = !(item.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (item.state & QStyle::State_Active) ? QPalette::Normal
                                                                             : QPalette::Inactive;
    const QPalette::ColorRole role =
        (item.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
    const QFontMetricsF metrics(item.font);
    const qreal baseline = area.top() + (area.height() - metrics.height()) / 2 + metrics.ascent();

    painter->save();
    painter->setClipRect(area);
    painter->setPen(item.palette.color(group, role));
    PaintedMarks(item.font).draw(*painter, QPointF(area.left(), std::round(baseline)), shown);
    painter->restore();
}

QSize ControlPictureDelegate::sizeHint(const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const
{
    QStyleOptionViewItem item(option);
    initStyleOption(&item, index);
    if (!holdsMarks(item.text)) {
        return QStyledItemDelegate::sizeHint(option, index);
    }
    // The row as the style would size it without the marks, widened by what they take.
    const PaintedMarks marks(item.font);
    const qreal withMarks = marks.width(item.text);
    item.text = withoutMarks(item.text);
    QSize size =
        styleOf(item)->sizeFromContents(QStyle::CT_ItemViewItem, &item, QSize(), item.widget);
    size.rwidth() += qCeil(withMarks - marks.width(item.text));
    return size;
}

bool ControlPictureDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                       const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip || !index.isValid()) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    const QString shown = displayText(index.data(Qt::DisplayRole), view->locale());
    // The tooltip draws the marks from BenchTalk's own font, loaded the first time one is needed.
    useMarkFontInToolTips();
    // A tooltip takes anything that looks like markup as markup; an answer is plain text. It
    // may wrap, so that a long entry still fits on the screen.
    QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(shown, Qt::WhiteSpaceNormal),
                       view->viewport(), option.rect);
    return true;
}
