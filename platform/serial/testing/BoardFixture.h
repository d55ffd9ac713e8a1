#pragma once

#include "board_sim/BoardSimulator.h"

#include <QDateTime>

#include <functional>
#include <memory>

namespace platform::testing {

// A simulated board on a pseudo-terminal that reads whatever comes as fast as it comes, so a
// test waits on the code under test and never on a line rate; its clock is the machine's unless
// one is given.
inline std::unique_ptr<board_sim::BoardSimulator> makeBoard(std::function<QDateTime()> clock = [] {
    return QDateTime::currentDateTime();
})
{
    auto board = std::make_unique<board_sim::BoardSimulator>(std::move(clock));
    board->setReadBaud(board_sim::BoardSimulator::Unlimited);
    return board;
}

} // namespace platform::testing
