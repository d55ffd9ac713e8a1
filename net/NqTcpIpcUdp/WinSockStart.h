#pragma once

// The socket layer's start when the library is loaded; internal.

// Runs once when the library is loaded; raises "WSAStartup error #%d" on failure.
void StartWinSock();
// The start-up check on its own, for a given WSAStartup result.
void CheckWinSockStartup(int result);
