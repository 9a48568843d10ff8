#include "control_picture_delegate.h"

#include "control_pictures.h"

QString ControlPictureDelegate::displayText(const QVariant& value, const QLocale& locale) const
{
    if (value.typeId() == QMetaType::QString) {
        return visibleForm(value.toString()).shown;
    }
    return QStyledItemDelegate::displayText(value, locale);
}
