#pragma once

// What a log row shows of received bytes besides their text, written once for every program
// that logs them (the three windows and nqcat): the bytes in hex, and the time of day a row
// came. No Qt: nqcat is built without it, also for Windows.

#include <cstddef>
#include <string>

namespace rowtext {

// Every byte, zero bytes and all, as two upper-case hex digits, separated by single spaces
// ("48 69 00"): for binary data, where the bytes after a zero matter.
std::string hexBytes(const char *data, std::size_t size);

// A time of day as "hh:mm:ss.zzz" (24 hours, milliseconds), the prefix of a row that shows when
// its bytes arrived. The caller reads the clock: a row is stamped when its bytes are read, not
// when it is drawn or written out.
std::string clockTime(int hour, int minute, int second, int millisecond);

} // namespace rowtext
