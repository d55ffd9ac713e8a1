/*
 * Asks the user for a serial port in a dialog and hands back the COM number of the entry picked.
 * The constructor stores each entry's number as item data of the combo box, so selectedComNumber
 * never has to parse the shown name.
 */
#include "ComSelectForm.h"

#include "gui/Accessible.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace platform {

TComSelectForm::TComSelectForm(const QList<Entry> &ports, QWidget *parent)
    : QDialog(parent), m_ports(new QComboBox(this))
{
    setWindowTitle(QStringLiteral("Select Port"));
    describe(this, "TComSelectForm", QStringLiteral("Select Port"));

    auto *invalid = new QLabel(QStringLiteral("The configured serial port is not valid."), this);
    auto *choose = new QLabel(QStringLiteral("Please choose another port."), this);
    describe(invalid, "lblInvalid");
    describe(choose, "lblChoose");

    for (const Entry &port : ports) {
        m_ports->addItem(port.name, port.comNumber);
        // addItem appends, so the entry just added sits at count() - 1.
        m_ports->setItemData(m_ports->count() - 1, port.devicePath, Qt::ToolTipRole);
    }
    m_ports->setCurrentIndex(ports.isEmpty() ? -1 : 0);
    describe(m_ports, "cbPort", QStringLiteral("Port"));

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
    ok->setDefault(true);
    describe(ok, "btnOK");
    describe(buttons->button(QDialogButtonBox::Cancel), "btnCancel");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(invalid);
    layout->addWidget(choose);
    layout->addWidget(m_ports);
    layout->addWidget(buttons);
}

int TComSelectForm::selectedComNumber() const
{
    // An empty list leaves the index at -1 and gives 0. The selection is still readable after
    // Cancel, so the dialog's result has to be checked as well.
    return m_ports->currentIndex() < 0 ? 0 : m_ports->currentData().toInt();
}

} // namespace platform
