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
    // A text with a character the edit does not take is refused whole, from every source
    // (typing, pasting, dropping, assistive technology, the program): the text stays as it was.
    void setText(const QString &text);
    int value() const;
    // Whether the text is a whole number that fits an int; value() is 0 for any other text.
    bool hasValue() const;
    void setValue(int value);

    int minValue() const { return m_min; }
    int maxValue() const { return m_max; }
    void setLimits(int minValue, int maxValue);

    QLineEdit *lineEdit() const { return m_edit; }

    // Digits the edit shows whole at its width, however narrow: a port has five.
    static constexpr int ShownDigits = 5;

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
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void step(int delta);
    void textEdited(const QString &text);
    void fitDigits();

    QLineEdit *m_edit;
    QToolButton *m_up;
    QToolButton *m_down;
    int m_min = 0;
    int m_max = 0;
    QString m_accepted; // the text as it last passed the filter
};

} // namespace platform
