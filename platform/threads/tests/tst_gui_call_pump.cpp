// The Qt glue: a program's event loop runs the calls that workers hand over.

#include "threads/GuiCalls.h"
#include "threads/qt/GuiCallPump.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

TEST(GuiCallPump, EventLoopServesWorkerCallsAndCarriesExceptionsBack)
{
    int argc = 1;
    char name[] = "tst_gui_call_pump";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    platform::installGuiCallPump(app);

    const auto gui = std::this_thread::get_id();
    std::atomic<int> onGui{0};
    std::string caught;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            platform::GuiCalls::call([&] { onGui += std::this_thread::get_id() == gui; });
        try {
            platform::GuiCalls::call([] { throw std::runtime_error("in handler"); });
        } catch (const std::runtime_error &e) {
            caught = e.what();
        }
        QMetaObject::invokeMethod(
            &app, [&] { app.quit(); }, Qt::QueuedConnection);
    });
    QTimer::singleShot(10000, &app, [&] { app.exit(1); });
    EXPECT_EQ(app.exec(), 0);
    worker.join();
    EXPECT_EQ(onGui, 100);
    EXPECT_EQ(caught, "in handler");
}
