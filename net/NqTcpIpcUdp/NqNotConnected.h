#pragma once

#include <stdexcept>

// Sending or receiving on a socket that is not open. A worker that meets it knows the socket was
// closed by another thread meanwhile; every other exception it meets is a real failure.
class ENqNotConnected : public std::runtime_error {
public:
    ENqNotConnected() : std::runtime_error("No connection established") {}
};
