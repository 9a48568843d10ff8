#include "control_picture_delegate.h"

#include "control_pictures.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>

QString ControlPictureDelegate::displayText(const QVariant& value, const QLocale& locale) const
{
    if (value.typeId() == QMetaType::QString) {
        return withControlPictures(value.toString());
    }
    return QStyledItemDelegate::displayText(value, locale);
}

bool ControlPictureDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                       const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip || !index.isValid()) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    const QString shown = displayText(index.data(Qt::DisplayRole), view->locale());
    // A tooltip takes anything that looks like markup as markup; an answer is plain text. It
    // may wrap, so that a long entry still fits on the screen.
    QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(shown, Qt::WhiteSpaceNormal),
                       view->viewport(), option.rect);
    return true;
}
