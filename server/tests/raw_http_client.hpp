#pragma once

// A tiny blocking HTTP client on plain sockets for the tests: it sends exact bytes and reads back exact
// bytes, so replies are checked as they appear on the wire. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace veloxa::test {

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Reads until `until` appears in what was received (empty: until the peer closes) or the time is up;
    // returns everything received so far on this connection.
    std::string read(std::string_view until = {}, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!until.empty() && received_.find(until) != std::string::npos)
                break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd waiter{fd_, POLLIN, 0};
            if (::poll(&waiter, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[65536];
            ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                closed_ = true;
                break;
            }
            received_.append(buffer, static_cast<std::size_t>(got));
        }
        return received_;
    }

    // Whether the peer closed the connection during a read.
    bool closed() const { return closed_; }

    void clear() { received_.clear(); }

private:
    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

// Sends one request and reads the whole reply (the request should say "Connection: close").
inline std::string http_exchange(std::uint16_t port, std::string_view request,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    RawConnection connection(port);
    if (!connection.connected() || !connection.send(request))
        return {};
    return connection.read({}, limit);
}

// A request with the Host header this server accepts, `extra` header lines (each ending in \r\n) and a body.
inline std::string make_request(std::string_view method, std::string_view target, std::uint16_t port,
                                std::string_view extra = {}, std::string_view body = {})
{
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nConnection: close\r\n" + std::string(extra);
    if (!body.empty() || method == "POST")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    return request;
}

// The status code of a raw reply, 0 when there is none.
inline int status_of(std::string_view reply)
{
    if (reply.size() < 12 || !reply.starts_with("HTTP/1."))
        return 0;
    return std::stoi(std::string(reply.substr(9, 3)));
}

// The body of a raw reply that has a Content-Length (everything after the blank line).
inline std::string body_of(std::string_view reply)
{
    auto end = reply.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(reply.substr(end + 4));
}

// The octets of a chunked body, as far as its chunks are complete.
inline std::string dechunk(std::string_view wire)
{
    std::string out;
    for (;;) {
        const auto line_end = wire.find("\r\n");
        if (line_end == std::string_view::npos)
            return out;
        const std::size_t size = std::stoul(std::string(wire.substr(0, line_end)), nullptr, 16);
        if (size == 0 || wire.size() < line_end + 2 + size)
            return out;
        out += wire.substr(line_end + 2, size);
        wire.remove_prefix(std::min(wire.size(), line_end + 2 + size + 2));
    }
}

} // namespace veloxa::test
