// The one window: the instrument list, the response and command boxes, SEND and READ.
#pragma once

#include "instrument_table.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class ResponseBox;

// Its first show runs discovery, before anything appears on screen; closing it, or destroying
// it unclosed, releases every session once. Controls carry their member names as object names.
class TAMBRIL_VISA_demo : public QWidget {
    Q_OBJECT

  public:
    // visa null means no VISA library could be loaded; the list then says so.
    TAMBRIL_VISA_demo(const VisaFunctions* visa, InstrumentTable& table, QWidget* parent = nullptr);
    ~TAMBRIL_VISA_demo() override;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void createControls();
    void load();
    void unload();
    void sendCommandClicked();
    void readResponseClicked();
    int selectedPosition() const;

    const VisaFunctions* m_visa = nullptr;
    InstrumentTable& m_table;
    bool m_loaded = false;
    bool m_unloaded = false;

    QListWidget* List1 = nullptr;
    QPushButton* Command2 = nullptr;
    QPushButton* Command1 = nullptr;
    QLineEdit* Text2 = nullptr;
    ResponseBox* Text1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label1 = nullptr;
};
