/*
 * Turns a WinSock error number into the text shown in reports by searching one constant table. The
 * table and its entry type are private to this unit, so errorText is the only way to reach them.
 * Nothing is allocated, no state is kept, and the thread's last error is neither read nor changed,
 * so threads can call it at the same time without a lock.
 */
#include "winsock/WinSock.h"

namespace winsock {

namespace {

// Pairs one number with its text. The text points at a string literal, so it lives as long as the
// program, and a caller may keep the pointer without copying or freeing it.
struct Entry {
    int code;
    const char *text;
};

// Every WinSock error the library can meet, with the text its reports show; the same on every
// system, since the POSIX shim maps errno onto these numbers.
constexpr Entry entries[] = {
    {error::None, "No Error"},
    {error::Interrupted, "Interrupted system call"},
    {error::BadHandle, "Bad file number"},
    {error::AccessDenied, "Permission denied"},
    {error::BadAddress, "Bad address"},
    {error::InvalidArgument, "Invalid argument"},
    {error::TooManyOpenSockets, "Too many open files"},
    {error::WouldBlock, "Operation would block"},
    {error::InProgress, "Operation now in progress"},
    {error::AlreadyInProgress, "Operation already in progress"},
    {error::NotSocket, "Socket operation on non-socket"},
    {error::DestinationRequired, "Destination address required"},
    {error::MessageTooLong, "Message too long"},
    {error::WrongProtocolType, "Protocol wrong type for socket"},
    {error::ProtocolOptionUnknown, "Protocol not available"},
    {error::ProtocolNotSupported, "Protocol not supported"},
    {error::SocketTypeNotSupported, "Socket type not supported"},
    {error::OperationNotSupported, "Operation not supported on socket"},
    {error::ProtocolFamilyNotSupported, "Protocol family not supported"},
    {error::AddressFamilyNotSupported, "Address family not supported by protocol family"},
    {error::AddressInUse, "Address already in use"},
    {error::AddressNotAvailable, "Address not available"},
    {error::NetworkDown, "Network is down"},
    {error::NetworkUnreachable, "Network is unreachable"},
    {error::NetworkReset, "Network dropped connection on reset"},
    {error::ConnectionAborted, "Connection aborted"},
    {error::ConnectionReset, "Connection reset by peer"},
    {error::NoBufferSpace, "No buffer space available"},
    {error::AlreadyConnected, "Socket is already connected"},
    {error::NotConnected, "Socket is not connected"},
    {error::AfterShutdown, "Can't send after socket shutdown"},
    {error::TooManyReferences, "Too many references: can't splice"},
    {error::TimedOut, "Connection timed out"},
    {error::ConnectionRefused, "Connection refused"},
    {error::SymbolicLinkLoop, "Too many levels of symbolic links"},
    {error::NameTooLong, "File name too long"},
    {error::HostDown, "Host is down"},
    {error::HostUnreachable, "No route to host"},
    {error::NotEmpty, "Directory not empty"},
    {error::TooManyProcesses, "Too many processes"},
    {error::TooManyUsers, "Too many users"},
    {error::QuotaExceeded, "Disc quota exceeded"},
    {error::StaleHandle, "Stale NFS file handle"},
    {error::RemotePath, "Too many levels of remote in path"},
    {error::SystemNotReady, "Network sub-system is unusable"},
    {error::VersionNotSupported, "WinSock DLL cannot support this application"},
    {error::NotInitialised, "WinSock not initialized"},
    {error::HostNotFound, "Host not found"},
    {error::TryAgain, "Non-authoritative host not found"},
    {error::NoRecovery, "Non-recoverable error"},
    {error::NoData, ""},
};

} // namespace

// Accepts any int and never returns null. For example, 10035 matches the WouldBlock entry and
// gives "Operation would block", while 5 matches no entry and gives the fallback. An errno value
// that errorFromErrno passes through unmapped ends at the fallback too.
const char *errorText(int code)
{
    // The first match wins, so entries may stand in any order as long as no code appears twice; a
    // second entry for the same code would never be reached.
    for (const Entry &entry : entries)
        if (entry.code == code)
            return entry.text;
    return "Not a WinSock error";
}

} // namespace winsock
