#include "ui/PumpPeristXE.h"

TPumpPeristForm* PumpPeristForm = nullptr;

TPumpPeristForm::TPumpPeristForm(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PumpPeristForm"));
    setWindowTitle(QStringLiteral("Pump Control"));
    PumpPeristForm = this;
}
