#pragma once

#include "BoardProtocol.h"
#include "ByteLines.h"
#include "serial/ComDevices.h"

#include <QDateTime>
#include <QMainWindow>

#include <array>
#include <functional>

class QAction;
class TFileWriter;
class TScriptRunner;
class QComboBox;
class QFrame;
class QGroupBox;
class QLineEdit;
class QMenuBar;
class QPushButton;

namespace platform {
class TComPort;
class TMemo;
class TStatusBar;
class TStatusLight;
class TStatusLightController;
class TLogView;
} // namespace platform

// What a test replaces: the devices behind COM1..COM8, what udev says of them, the PC clock.
struct TForm1Options {
    platform::DeviceLister devices = [] { return platform::systemSerialDevices(); };
    platform::PresentDeviceLister presentDevices = [] { return platform::systemPresentDevices(); };
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
};

// Tolvane's main window: the board's commands, the received lines, port and baud choice.
class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    using Options = TForm1Options;

    static constexpr std::array<qint32, 10> BaudRates = {300,  600,   1200,  2400,  4800,
                                                         9600, 19200, 38400, 57600, 115200};

    explicit TForm1(TForm1Options options = TForm1Options(), QWidget *parent = nullptr);
    ~TForm1() override;

    // Controls, by the names the rest of the suite and its tests know them by.
    QMenuBar *MainMenu1;
    QAction *File1, *Clear1, *SaveText1, *OpenFile1, *Exit1;
    QAction *ReopenPort1;         // checkable, kept across runs
    QAction *RecordToFile1;       // checked while the log is recorded
    QAction *SendScript1;         // checked while a command script runs
    platform::TLogView *LogView1; // Show Time of Arrival, Show Bytes as Hex: in File and the log
    QAction *Board1, *ShowDateTime1, *SetDateTime1;
    QAction *SDCard1, *GetDir1, *WriteFile1, *ReadFile1, *EraseFile1;
    QFrame *Panel1;
    QFrame *Panel2;
    platform::TMemo *Memo1;
    platform::TStatusBar *StatusBar1;
    QGroupBox *GroupBox1, *GroupBox2, *GroupBox3, *GroupBox4, *GroupBox5;
    QComboBox *ComboBox1;
    QComboBox *ComboBox2;
    QLineEdit *Edit1;
    QPushButton *Button1;
    platform::TStatusLight *StatusLight1, *StatusLight2, *StatusLight3, *StatusLight4,
        *StatusLight5, *StatusLight6, *StatusLight7;
    platform::TComPort *ComPort1;
    platform::TStatusLightController *StatusLightController1;
    TFileWriter *FileWriter1;     // Write File's loop
    TScriptRunner *ScriptRunner1; // Send Command Script

    // Receive state.
    tolvane::LineGatherer RecvBuffer;
    // The same bytes as rows for the hex view. Both are fed always, so that a line under way
    // when the view changes still shows whole.
    tolvane::ByteLines HexLines;
    quint16 LineTriggerHandle = 0;

    bool writingFile() const;

public slots:
    void FormCreate();
    void ComboBox1Change();
    void ComboBox2Change();
    void Clear1Click();
    void SaveText1Click();
    void OpenFile1Click();
    void Exit1Click();
    void ShowDateTime1Click();
    void SetDateTime1Click();
    void GetDir1Click();
    void WriteFile1Click();
    void ReadFile1Click();
    void EraseFile1Click();
    void Button1Click();
    void ComPort1TriggerAvail(quint16 count);
    void ComPort1TriggerData(quint16 handle);
    void ComPort1PortChosen(const QList<int> &offered, int comNumber);
    void ComPort1PortReopened(int comNumber, const QString &path, const QString &serialNumber);
    void ReopenPort1Toggled(bool on);

signals:
    void closing();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // Laid out in Unit1Layout.cpp.
    void buildWindow();
    void buildMenu();
    void buildControls();
    void wireEvents();
    void fillPortBox(const QList<int> &comNumbers);
    void reportPortLost(const QString &message);
    void logRow(const QByteArray &row, const QTime &arrival);

    Options m_options;
};
