// Paints list entries with their control and invisible characters as visible marks, and shows
// an entry whole as its tooltip; the entries themselves keep the text exactly as the instrument
// sent it.
#pragma once

#include <QStyledItemDelegate>

class ControlPictureDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The text with its control characters as control pictures ("␊" for a line feed).
    QString displayText(const QVariant& value, const QLocale& locale) const override;

    // The marks are painted, not drawn from a font: few fonts have the control pictures, and
    // looking for one would cost every start-up.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // An entry wider than the list is cut at its edge, often just before the reason it failed.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};
