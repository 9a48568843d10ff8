// Paints list entries with their control and invisible characters as visible marks; the entries
// themselves keep the text exactly as the instrument sent it.
#pragma once

#include <QStyledItemDelegate>

class ControlPictureDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QString displayText(const QVariant& value, const QLocale& locale) const override;
};
