#pragma once

// How the library's threads hold a socket's descriptor while they use it outside the socket's
// guard; internal.

#include "NqTypes.h"

#include <memory>

// The descriptor of an open socket; closed when the socket and its last lease let go of it.
struct TNqHandleRef {
    TNqSocketHandle fd;
    explicit TNqHandleRef(TNqSocketHandle f) : fd(f) {}
    ~TNqHandleRef();
    TNqHandleRef(const TNqHandleRef &) = delete;
    TNqHandleRef &operator=(const TNqHandleRef &) = delete;
};

// Keeps the descriptor open while the caller uses it outside the socket's guard. A Close
// meanwhile shuts the connection down at once but releases the descriptor only after the last
// lease, so a number the system hands out again is never touched by a late call.
class TNqLease {
public:
    TNqLease() = default;
    explicit TNqLease(std::shared_ptr<TNqHandleRef> ref) : ref_(std::move(ref)) {}
    TNqSocketHandle fd() const { return ref_ ? ref_->fd : NqNoSocket; }
    explicit operator bool() const { return static_cast<bool>(ref_); }

private:
    std::shared_ptr<TNqHandleRef> ref_;
};
