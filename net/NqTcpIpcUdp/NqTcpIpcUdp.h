#pragma once

// NqTcpIpcUdp: worker threads that serve TCP, framed IPC and UDP sockets and raise their events
// on the GUI thread (platform::GuiCalls), waiting until each handler has returned.
//
// Events are plain std::function members; set them before the object is started or connected.
// Received data is handed over as a pointer and a size; it belongs to the receiving socket and
// stays valid until that socket's next receive.
//
// The one header a program includes; each class has its own header beside it.

#include "threads/GuiCalls.h"
#include "threads/Thread.h"

#include "NqBaseThread.h"
#include "NqBlockSocket.h"
#include "NqIpcClient.h"
#include "NqIpcServer.h"
#include "NqIpcSocket.h"
#include "NqNotConnected.h"
#include "NqSocketInterface.h"
#include "NqTcpClient.h"
#include "NqTcpServer.h"
#include "NqTypes.h"
#include "NqUdp.h"
#include "NqUdpSocket.h"
