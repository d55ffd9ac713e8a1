#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class QComboBox;

namespace platform {

// The port component's own question when it has to open and no port is set.
class TComSelectForm : public QDialog {
    Q_OBJECT
public:
    struct Entry {
        int comNumber;
        QString name;
        QString devicePath; // the tooltip
    };

    explicit TComSelectForm(const QList<Entry> &ports, QWidget *parent = nullptr);

    int selectedComNumber() const; // 0 when nothing is chosen
    QComboBox *portBox() const { return m_ports; }

private:
    QComboBox *m_ports;
};

} // namespace platform
