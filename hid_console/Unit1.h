// The viewer: a second window that shows a text file picked in the console.
#pragma once

#include <QMainWindow>

class QAction;
class QMenu;

namespace platform {
class TMemo;
}

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);

    platform::TMemo *Memo1;
    QMenu *File1;
    QAction *Send1; // part of the window's menu, with nothing behind it
};

extern TForm1 *Form1;
