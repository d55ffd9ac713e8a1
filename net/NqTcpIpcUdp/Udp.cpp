#include "NqTcpIpcUdp.h"
#include "TextParsing.h"

#include "winsock/WinSock.h"

#include <stdexcept>

// ---------------------------------------------------------------- socket

TNqUdpSocket::TNqUdpSocket(TBaseThread *owner) : TNqBlockSocket(owner) {}

void TNqUdpSocket::Disconnect() {}

std::int32_t TNqUdpSocket::Connect()
{
    return 0;
}

bool TNqUdpSocket::SendBuffer(const char *data, std::int32_t size)
{
    const Lease handle = LeaseHandle();
    sockaddr_in dest;
    {
        std::lock_guard lock(state_);
        dest = DestAddr;
    }
    if (!handle) {
        winsock::WSASetLastError(10038);
        return false;
    }
    return winsock::sendto(handle.fd(), data, size, 0, dest) >= 0;
}

const char *TNqUdpSocket::ReceiveBuffer(std::int32_t &size)
{
    if (!WaitForData(1))
        return nullptr;
    const Lease handle = LeaseHandle();
    if (!handle)
        return nullptr;
    size = 0;
    std::uint32_t pending = 0;
    if (winsock::pendingBytes(handle.fd(), &pending) != 0) {
        Report("Ioctl went wrong, message: " + GetErrorText());
        return nullptr;
    }
    char *block = ResetBuffer(static_cast<std::int32_t>(pending));
    sockaddr_in from{};
    // A datagram of 0 bytes still has to be taken off the queue.
    char none = 0;
    const int n = winsock::recvfrom(handle.fd(), block ? block : &none,
                                    static_cast<std::int32_t>(pending), 0, &from);
    if (n < 0) {
        Report(GetErrorText());
    } else {
        // Replaced as a whole: a reply goes to one sender, never to a mix of two.
        std::lock_guard lock(state_);
        RemoteAddr = from;
        RemoteAddressText = winsock::dotted(from.sin_addr);
        RemotePortText = std::to_string(ntohs(from.sin_port));
    }
    size = n;
    return n > 0 ? block : nullptr;
}

std::string TNqUdpSocket::GetPort()
{
    const Lease handle = LeaseHandle();
    std::lock_guard lock(state_);
    if (handle && Addr.sin_addr.s_addr != 0)
        return std::to_string(ntohs(Addr.sin_port));
    return "<unset>";
}

std::string TNqUdpSocket::GetAddress()
{
    const Lease handle = LeaseHandle();
    std::lock_guard lock(state_);
    if (handle && Addr.sin_addr.s_addr != 0)
        return winsock::dotted(Addr.sin_addr);
    return "<unset>";
}

bool TNqUdpSocket::Bind()
{
    if (PortTextLocked() == "<unset>")
        throw std::runtime_error("UDP Server-port not set");
    Lease handle = LeaseHandle();
    if (!handle) {
        const int fd = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (fd == winsock::INVALID_SOCKET) {
            Report(GetErrorText());
            return false;
        }
        SetHandle(fd);
        handle = LeaseHandle();
    }
    SetAddrForListen();
    if (winsock::bind(handle.fd(), GetAddr()) != 0) {
        Report(GetErrorText());
        return false;
    }
    return true;
}

bool TNqUdpSocket::IsBound()
{
    std::lock_guard lock(state_);
    return Bound;
}

void TNqUdpSocket::SetBound(bool bound)
{
    if (bound == IsBound())
        return;
    bool now = false;
    if (bound)
        now = Bind();
    else
        Close();
    std::lock_guard lock(state_);
    Bound = now;
}

void TNqUdpSocket::SetDestAddress(const std::string &address)
{
    const std::string text = NqTrim(address);
    if (text.empty())
        return;
    std::string shown;
    const in_addr value = NqAddressFromText(text, shown);
    std::lock_guard lock(state_);
    DestAddr.sin_addr = value;
    DestAddr.sin_family = AF_INET;
    DestAddressText = shown;
}

void TNqUdpSocket::SetDestPort(const std::string &port)
{
    if (IsConnected())
        Disconnect();
    const std::string text = NqTrim(port);
    if (text.empty())
        return;
    std::string shown;
    const std::uint16_t value = NqPortFromText(text, shown);
    std::lock_guard lock(state_);
    DestAddr.sin_port = value;
    DestPortText = shown;
}

void TNqUdpSocket::UseLastSender()
{
    std::lock_guard lock(state_);
    if (RemoteAddressText != "<unset>")
        DestAddr = RemoteAddr;
}

std::string TNqUdpSocket::GetDestAddressText()
{
    std::lock_guard lock(state_);
    return DestAddressText;
}

std::string TNqUdpSocket::GetDestPortText()
{
    std::lock_guard lock(state_);
    return DestPortText;
}

std::string TNqUdpSocket::GetRemoteAddressText()
{
    std::lock_guard lock(state_);
    return RemoteAddressText;
}

std::string TNqUdpSocket::GetRemotePortText()
{
    std::lock_guard lock(state_);
    return RemotePortText;
}

// ---------------------------------------------------------------- endpoint

TNqUdp::TNqUdp()
{
    auto socket = std::make_shared<TNqUdpSocket>(this);
    Socket = socket.get();
    SocketIntf = std::move(socket);
    const int handle = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == winsock::INVALID_SOCKET)
        throw std::runtime_error("Invalid udp-socket returned, message: " +
                                 SocketIntf->GetErrorText());
    SocketIntf->SetHandle(handle);
}

TNqUdp::~TNqUdp()
{
    Stop();
}

void TNqUdp::Process()
{
    const bool ready = SocketIntf->WaitForData(1);
    // The last datagram's handler ran while we waited; it has returned before this one is read
    // (its data is the buffer the read reuses).
    FinishRaised();
    if (!ready)
        return;
    std::int32_t size = DataSize;
    const char *data = SocketIntf->ReceiveBuffer(size);
    DataPtr = data;
    DataSize = size;
    if (data && OnData)
        RaiseThenGoOn([this, data, size, address = GetRemoteAddress(), port = GetRemotePort()] {
            OnData(data, size, address, port);
        });
}

void TNqUdp::Start()
{
    if (!Suspended())
        return;
    Socket->SetBound(true);
    if (Socket->IsBound())
        Resume();
}

void TNqUdp::SetListenPort(const std::string &port)
{
    PauseBetweenPasses();
    Socket->SetBound(false);
    // A handle that was never bound goes as well; the new port gets a fresh socket.
    SocketIntf->Close();
    SocketIntf->SetPort(port);
    const int handle = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == winsock::INVALID_SOCKET)
        throw std::runtime_error("Invalid udp-socket returned, message: " +
                                 SocketIntf->GetErrorText());
    SocketIntf->SetHandle(handle);
    Start();
}

void TNqUdp::SetDestAddress(const std::string &address)
{
    Socket->SetDestAddress(address);
}
void TNqUdp::SetDestPort(const std::string &port)
{
    Socket->SetDestPort(port);
}
std::string TNqUdp::GetDestAddress()
{
    return Socket->GetDestAddressText();
}
std::string TNqUdp::GetDestPort()
{
    return Socket->GetDestPortText();
}
std::string TNqUdp::GetRemoteAddress()
{
    return Socket->GetRemoteAddressText();
}
std::string TNqUdp::GetRemotePort()
{
    return Socket->GetRemotePortText();
}

bool TNqUdp::SendBuffer(const char *data, std::int32_t size)
{
    if (GetDestAddress() == "<unset>")
        throw std::runtime_error("Destination-address not set.");
    if (GetDestPort() == "<unset>")
        throw std::runtime_error("Destination-port not set");
    return SocketIntf->SendBuffer(data, size);
}

bool TNqUdp::Send(const std::string &text)
{
    return SendBuffer(text.c_str(), static_cast<std::int32_t>(text.size()) + 1);
}

bool TNqUdp::ReplyBuffer(const char *data, std::int32_t size)
{
    Socket->UseLastSender();
    return SendBuffer(data, size);
}

bool TNqUdp::Reply(const std::string &text)
{
    return ReplyBuffer(text.c_str(), static_cast<std::int32_t>(text.size()) + 1);
}
