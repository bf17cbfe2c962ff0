// A loopback server for request tests: records every request exactly as
// it arrived and answers with canned bytes chosen by a callback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrelo::test {

// Tests fill this by position, so a new field belongs at the end. In serve, hang is looked at
// first and makes the other fields irrelevant; reset is looked at before close.
struct CannedReply {
    std::string bytes;               // written as they are (status line, headers, body)
    std::size_t extraBodyBytes = 0;  // then this many 'x' bytes
    bool hang = false;               // write nothing; wait until the client goes away
    bool close = false;              // close the connection after writing
    bool reset = false;              // reset the connection after writing
};

class CannedServer {
public:
    using Responder = std::function<CannedReply(const std::string& request, int index)>;

    explicit CannedServer(Responder responder) : responder_(std::move(responder))
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port is left at zero, so the system picks a free one and tests can run side by side.
        // getsockname below reads back which one it was.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listenFd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the socket listens and the port is known. The members declared after
        // acceptor_ are constructed by then too, and the loop uses them.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~CannedServer()
    {
        // The order matters: once the acceptor has ended no worker can be added, so the list can
        // be walked and joined, and the listening socket is closed when nobody polls it. The waits
        // in the loops last 20 ms at most, so the flag is noticed quickly.
        stopping_ = true;
        acceptor_.join();
        for (auto& t : workers_) {
            t.join();
        }
        ::close(listenFd_);
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock, so a test can look at it while workers go on recording.
    std::vector<std::string> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counts accepted connections, not requests; several requests over a kept connection count
    // once.
    int connections() const { return connections_.load(); }

    // A reply with status 200 (or another), extra header lines and a body.
    static CannedReply reply(const std::string& body, const std::string& headers = "", int status = 200)
    {
        return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                    headers + "\r\n" + body,
                0, false, false, false};
    }

private:
    void acceptLoop()
    {
        while (!stopping_) {
            pollfd p{listenFd_, POLLIN, 0};
            // The short wait lets the loop look at stopping_ again even when no client connects.
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++connections_;
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads one request (head and Content-Length body); false when the
    // peer went away or the server stops.
    bool readRequest(int fd, std::string& buffer, std::string& request)
    {
        std::size_t headEnd;
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(fd, buffer)) {
                return false;
            }
        }
        std::size_t length = 0;
        const std::string head = buffer.substr(0, headEnd + 4);
        std::string lower = head;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::size_t at = lower.find("\r\ncontent-length:");
        if (at != std::string::npos) {
            // 17 is the length of the name searched for: two bytes of line end and 15 of
            // "content-length:". Lowering keeps the length, so the offset found in lower also fits
            // head, and strtoul skips the space before the number.
            length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        while (buffer.size() < headEnd + 4 + length) {
            if (!readMore(fd, buffer)) {
                return false;
            }
        }
        request = buffer.substr(0, headEnd + 4 + length);
        // Bytes past this request stay in the buffer, which serve keeps for the whole connection,
        // and become the start of the next one.
        buffer.erase(0, headEnd + 4 + length);
        return true;
    }

    bool readMore(int fd, std::string& buffer)
    {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready < 0) {
                return false;
            }
            if (ready == 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero means the client closed its side and a negative value an error; either way no
            // more of the request will come.
            if (got <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        return false;
    }

    // send may take only part of the data, so it is repeated for the rest. MSG_NOSIGNAL turns
    // writing to a client that has gone into a false result; otherwise the signal could end the
    // test process.
    static bool sendAll(int fd, const char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    void serve(int fd)
    {
        std::string buffer;
        std::string request;
        while (readRequest(fd, buffer, request)) {
            int index;
            {
                // Index and entry are taken under one lock, so the index is the request's position
                // in requests(). Recording before answering lets a test see a request whose reply
                // hangs.
                std::lock_guard lock(mutex_);
                index = static_cast<int>(requests_.size());
                requests_.push_back(request);
            }
            const CannedReply reply = responder_(request, index);
            if (reply.hang) {
                std::string ignored;
                // Discards input until the client closes or the server stops, which keeps the
                // connection open and silent.
                while (readMore(fd, ignored)) {
                }
                break;
            }
            bool ok = sendAll(fd, reply.bytes.data(), reply.bytes.size());
            // Large bodies go out in pieces of 1 MiB, so 200 MB needs 200 rounds and not one huge
            // string. The loop ends early once a send fails because the client has left.
            const std::string filler(1 << 20, 'x');
            for (std::size_t left = reply.extraBodyBytes; ok && left > 0;) {
                const std::size_t n = left < filler.size() ? left : filler.size();
                ok = sendAll(fd, filler.data(), n);
                left -= n;
            }
            if (reply.reset) {
                // Lingering switched on with a time of zero makes the close below send a reset and
                // not an orderly end.
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                break;
            }
            // Without close or a failed send the loop goes on to the next request on the same
            // connection.
            if (!ok || reply.close) {
                break;
            }
        }
        ::close(fd);
    }

    Responder responder_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // touched by the acceptor only, joined after it ends
    // Mutable so that requests(), which is const, can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// The header lines of a raw request (without the request line), in order.
inline std::vector<std::string> headerLinesOf(const std::string& request)
{
    std::vector<std::string> lines;
    std::size_t pos = request.find("\r\n");
    // pos stands on the line end before the next header. A line end directly after it is the blank
    // line that closes the head, so the body is never read as headers.
    while (pos != std::string::npos) {
        const std::size_t next = request.find("\r\n", pos + 2);
        if (next == std::string::npos || next == pos + 2) {
            break;
        }
        lines.push_back(request.substr(pos + 2, next - pos - 2));
        pos = next;
    }
    return lines;
}

// Without a line end, find gives npos and the whole text is returned.
inline std::string requestLineOf(const std::string& request) { return request.substr(0, request.find("\r\n")); }

inline std::string bodyOf(const std::string& request)
{
    const std::size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

}  // namespace kestrelo::test
