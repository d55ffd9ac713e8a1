// The console window: log, command line, status bar and the menus that drive the device.
#pragma once

#include "HidConsole.h"

#include <QMainWindow>

#include <memory>

class QAction;
class QFileDialog;
class QLineEdit;
class QMenu;
class QPushButton;
class QWidget;

namespace platform {
class TMemo;
class TStatusBar;
class TLogView;
} // namespace platform

class THIDtestForm : public QMainWindow, public pandrel::TConsoleView {
    Q_OBJECT
public:
    // The device code runs during construction, so the first scan is logged before the window
    // shows. The clock is only replaced by tests.
    explicit THIDtestForm(pandrel::Clock clock = &QDateTime::currentDateTime,
                          QWidget *parent = nullptr);
    ~THIDtestForm() override;

    pandrel::THidConsole &console() { return *m_console; }

    platform::TStatusBar *StatusBar1;
    platform::TMemo *Memo1;
    QWidget *Panel1;
    QLineEdit *Edit1;
    QPushButton *Button1;
    QMenu *File1;
    QAction *Clear1;
    QAction *Open1;
    QAction *SaveAs1;
    QAction *RecordToFile1;       // checked while the log is recorded
    platform::TLogView *LogView1; // Show Time of Arrival, Show Bytes as Hex: in File and the log
    QAction *Exit1;
    QMenu *Setup1;
    QAction *ShowDateTime1;
    QAction *SetDateTime1;
    QAction *Scan1;
    QMenu *Device1; // the devices of our kind; the open one is checked

    // TConsoleView
    void appendLog(const QByteArray &line) override;
    bool showsHex() const override;
    bool setupEnabled() const override;
    void setSetupEnabled(bool enabled) override;
    void setStatusText(int panel, const QByteArray &text) override;
    void showError(std::exception_ptr error) override;
    void devicesChanged() override;

public slots:
    void Button1Click();
    void Clear1Click();
    void Open1Click();
    void SaveAs1Click();
    void Exit1Click();
    void ShowDateTime1Click();
    void SetDateTime1Click();
    void Scan1Click();

protected:
    void closeEvent(QCloseEvent *event) override; // FormCloseQuery
    void showEvent(QShowEvent *event) override;

private:
    void buildWindow();
    void buildMenus();
    // A menu command whose handler runs inside the error guard.
    template <typename Container>
    QAction *addCommand(Container *container, const QString &caption, const char *name,
                        void (THIDtestForm::*handler)());
    void FormCreate();
    // The designed place, moved only as far as the screen's available area demands.
    void placeOnScreen(const QMargins &frame);

    std::unique_ptr<pandrel::THidConsole> m_console;
    QList<QAction *> m_deviceItems;
    QString m_saveFileName = QStringLiteral("Data.exe");
    bool m_placedWithFrame = false;
};

extern THIDtestForm *HIDtestForm;
