#pragma once

#include <QString>
#include <QWidget>

class QLineEdit;
class QToolButton;

namespace platform {

// A line edit with up/down arrows for whole numbers. It accepts only 0-9, '+', '-' and the
// decimal separator, so a typed text need not be a number ("1-5"): text() is what was typed,
// value() the text as a whole number, or 0 when it is not one. Minimum = maximum = 0 means no
// limits; otherwise value() and the arrows keep inside them.
class TSpinEdit : public QWidget {
    Q_OBJECT
public:
    explicit TSpinEdit(QWidget *parent = nullptr);

    QString text() const;
    void setText(const QString &text);
    int value() const;
    void setValue(int value);

    int minValue() const { return m_min; }
    int maxValue() const { return m_max; }
    void setLimits(int minValue, int maxValue);

    QLineEdit *lineEdit() const { return m_edit; }

    // The whole-number reading of a text, as value() does it.
    static int valueOf(const QString &text, int minValue, int maxValue);
    // The characters the edit takes, with the locale's decimal separator.
    static bool isAcceptedText(const QString &text);

public slots:
    void stepUp();
    void stepDown();

signals:
    void changed(); // every change of the text, typed or set

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void step(int delta);

    QLineEdit *m_edit;
    QToolButton *m_up;
    QToolButton *m_down;
    int m_min = 0;
    int m_max = 0;
};

} // namespace platform
