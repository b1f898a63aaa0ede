// The main window.
#pragma once

#include <QMainWindow>

class TPumpPeristForm : public QWidget {
    Q_OBJECT
public:
    explicit TPumpPeristForm(QWidget* parent = nullptr);
};

extern TPumpPeristForm* PumpPeristForm;
