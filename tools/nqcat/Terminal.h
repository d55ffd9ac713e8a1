#pragma once

// What nqcat needs from the system it runs on: its standard streams, the requests to stop and
// the wake-ups from the library's workers. One implementation per system (TerminalPosix.cpp,
// TerminalWindows.cpp), so that everything else in the program is one code path.

#include <string>

namespace nqcat::terminal {

// First thing in main: the output streams pass bytes on as they are, whatever the system does
// with line ends by default, so that the output is the same everywhere.
void prepareStreams();

// Takes the requests to stop (SIGINT and SIGTERM; Ctrl+C, Ctrl+Break and closing the console)
// from their default handling and readies the wake-up. False, with the reason, if the system
// refuses.
bool start(std::string &error);

// Any thread: the loop's wait in progress, or its next one, returns with woken set. One
// wake-up may stand for several calls.
void wake();

struct Events {
    bool stop = false;       // a request to stop came; the others are then not looked at
    bool woken = false;      // calls were handed to this thread
    std::string input;       // bytes read from standard input
    bool inputEnded = false; // standard input ended (or failed)
};

// Waits for a request to stop, a wake-up or, if readInput, standard input, at most timeoutMs
// milliseconds (no limit when negative). Several may come at once; none when the time is up.
Events wait(bool readInput, int timeoutMs);

enum class Stream { Out, Err };

// Writes all of data, unless a request to stop comes first: the program then ends at once with
// status 0, the rest of data lost, rather than wait for a reader who stopped reading. A reader
// who went away ends the program as it ends other filters.
void write(Stream stream, const std::string &data);

// The loop has ended with this status and the objects are being torn down: from now on data
// goes out only if the output takes it at once, so that a full output cannot hold up the end.
void ending(int status);

} // namespace nqcat::terminal
