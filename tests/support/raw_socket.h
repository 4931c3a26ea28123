// A plain blocking TCP client on 127.0.0.1, for tests that speak to a server
// byte by byte (half a request, a stalled body, a close mid-answer).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace testing_support {

// A connected descriptor, or -1.
int raw_connect(int port);
// False when the peer stopped taking bytes before all were sent.
bool raw_send(int fd, std::string_view bytes);
// Reads until `done` holds of what arrived, the peer closes, or `limit`
// passes; what arrived, with "(open)" appended when the peer neither closed
// nor completed it in time.
std::string raw_read(int fd, std::chrono::milliseconds limit,
                     const std::function<bool(const std::string&)>& done = {});

}  // namespace testing_support
