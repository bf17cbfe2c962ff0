/*
 * Accepts loopback connections on several ports and answers each one on a thread of its own.
 * listen() must come before start(), which launches the accept thread; that thread hands each
 * client to serve(), where requests are read, passed to the handler and answered in the manner the
 * reply asks for. The connections sit in a list guarded by mutex_, and a finished one stays there
 * until reapFinished() or stop() joins its thread. stop() ends everything through stopping_, which
 * is never reset, so a stopped server cannot be started again.
 */
#include "sandbox/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kestrelo::sandbox {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string trim(const std::string& text)
{
    std::size_t a = 0;
    std::size_t b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) {
        ++a;
    }
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r')) {
        --b;
    }
    return text.substr(a, b - a);
}

// send() may take only part of the data, so the loop goes on from where it left off. MSG_NOSIGNAL
// turns a write to a closed connection into an error here, where SIGPIPE would by default end the
// whole process.
bool sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Codes without a case, such as the 410 of a picture error, go out as "410 Status"; clients go by
// the number.
const char* reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    case 405: return "Method Not Allowed";
    default: return "Status";
    }
}

}  // namespace

// serve() stores the names in lower case, so lowerName must be too. The first match wins, and an
// absent header looks the same as an empty one.
std::string ServerRequest::header(const std::string& lowerName) const
{
    for (const auto& [name, value] : headers) {
        if (name == lowerName) {
            return value;
        }
    }
    return {};
}

HttpServer::~HttpServer() { stop(); }

// With basePort 8000 and count 3 the ports are 8000, 8001 and 8002. On failure the sockets opened
// so far stay in listenFds_ until stop() closes them.
bool HttpServer::listen(int count, std::uint16_t basePort)
{
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        // Lets a fixed port be bound again while connections of an earlier run still linger in
        // TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(basePort == 0 ? 0 : static_cast<std::uint16_t>(basePort + i));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
            ::close(fd);
            return false;
        }
        // Reads the port back, since the kernel picks it when 0 was asked for. ports_ and
        // listenFds_ keep the same order, which acceptLoop() relies on.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        listenFds_.push_back(fd);
        ports_.push_back(ntohs(address.sin_port));
    }
    return true;
}

void HttpServer::start(Handler handler)
{
    handler_ = std::move(handler);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        // Without a pipe the accept thread still sees stopping_, at the latest when its one-second
        // poll() runs out.
        wakePipe_[0] = wakePipe_[1] = -1;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void HttpServer::stop()
{
    // Only the first call does the work, so the destructor may follow an explicit stop().
    if (stopping_.exchange(true)) {
        return;
    }
    if (wakePipe_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakePipe_[1], &byte, 1);
    }
    // The acceptor goes first: once it is joined, nothing more can be added to the list.
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    {
        // shutdown() wakes threads blocked in recv() or send(). The descriptors stay open until
        // those threads are joined, so no number is reused under a running one.
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_) {
            if (connection->fd >= 0) {
                ::shutdown(connection->fd, SHUT_RDWR);
            }
        }
    }
    // mutex_ was taken after stopping_ was set, so a waiter that still read false is asleep by now
    // and gets this wake-up.
    wake_.notify_all();
    // Moved out under the lock but joined without it, because a thread on its way out may need
    // mutex_ in waitOrStop() or for a reset.
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) {
        if (connection->thread.joinable()) {
            connection->thread.join();
        }
        closeConnection(connection.get());
    }
    for (const int fd : listenFds_) {
        ::close(fd);
    }
    listenFds_.clear();
    for (int& fd : wakePipe_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

// Called by the accept thread after each poll(), so finished connections give up their threads and
// descriptors while the server runs. done is set at the very end of serve(), which keeps the join
// short.
void HttpServer::reapFinished()
{
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) {
        connection->thread.join();
        closeConnection(connection.get());
    }
}

void HttpServer::acceptLoop()
{
    std::vector<pollfd> fds;
    for (const int fd : listenFds_) {
        fds.push_back({fd, POLLIN, 0});
    }
    // The pipe is the last entry and the loop below stops short of it, as it serves only to end
    // poll(). An entry of -1 is ignored by poll().
    fds.push_back({wakePipe_[0], POLLIN, 0});
    while (!stopping_.load()) {
        const int ready = ::poll(fds.data(), fds.size(), 1000);
        reapFinished();
        if (ready <= 0) {
            continue;
        }
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto connection = std::make_unique<Connection>();
            connection->fd = client;
            connection->port = ports_[i];
            // The Connection itself does not move when the list changes, so its thread may keep
            // this pointer until it is joined.
            Connection* raw = connection.get();
            std::lock_guard lock(mutex_);
            if (stopping_.load()) {
                ::close(client);
                return;
            }
            connections_.push_back(std::move(connection));
            raw->thread = std::thread([this, raw] { serve(raw); });
        }
    }
}

// True when the whole time has passed, false as soon as the server is stopping.
bool HttpServer::waitOrStop(int milliseconds)
{
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_.load(); });
}

void HttpServer::hangUntilStopOrClose(int fd)
{
    while (!stopping_.load()) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return;
        }
        // Incoming bytes are read and dropped; left unread, they would make each poll() return at
        // once.
        if (ready > 0 && (p.revents & POLLIN) != 0) {
            char scratch[4096];
            if (::recv(fd, scratch, sizeof scratch, 0) <= 0) {
                return;
            }
        }
    }
}

void HttpServer::serve(Connection* connection)
{
    const int fd = connection->fd;
    // Outlives a single request: bytes read past the end of one request are the start of the next.
    std::string buffer;
    char chunk[16384];
    while (!stopping_.load()) {
        // Head.
        std::size_t headEnd;
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            // Without this cap a client that never sends the blank line would make the buffer grow
            // without end.
            if (buffer.size() > kMaxHead) {
                connection->done = true;
                return;
            }
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                connection->done = true;
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        ServerRequest request;
        request.port = connection->port;
        // The last header line keeps its line break, which the parsing below needs to find its
        // end. For "GET / HTTP/1.1", "Host: a" and the blank line, headEnd is 23: the head takes
        // 25 bytes and 27 leave the buffer.
        request.head = buffer.substr(0, headEnd + 2);
        buffer.erase(0, headEnd + 4);

        std::size_t lineEnd = request.head.find("\r\n");
        const std::string requestLine = request.head.substr(0, lineEnd);
        // The target is what lies between the first and the last space, so "GET /a b HTTP/1.1"
        // gives "/a b". A line with fewer than two spaces is bad.
        const std::size_t space1 = requestLine.find(' ');
        const std::size_t space2 = requestLine.rfind(' ');
        bool bad = space1 == std::string::npos || space2 == space1;
        if (!bad) {
            request.method = requestLine.substr(0, space1);
            request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
        }
        std::size_t pos = lineEnd + 2;
        while (pos < request.head.size()) {
            const std::size_t end = request.head.find("\r\n", pos);
            const std::string line = request.head.substr(pos, end - pos);
            pos = end + 2;
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                request.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
            }
        }
        std::size_t bodyLength = 0;
        const std::string lengthText = request.header("content-length");
        if (!lengthText.empty()) {
            bodyLength = static_cast<std::size_t>(std::strtoull(lengthText.c_str(), nullptr, 10));
        }
        if (bodyLength > kMaxBody) {
            bad = true;
            bodyLength = 0;
        }
        while (buffer.size() < bodyLength) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                connection->done = true;
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        request.body = buffer.substr(0, bodyLength);
        buffer.erase(0, bodyLength);

        ServerReply reply;
        if (bad) {
            reply.status = 400;
            reply.body = "<html><body>400 Bad Request</body></html>";
        } else {
            // Runs on this connection's thread without mutex_, so handlers run side by side and
            // must guard what they share.
            reply = handler_(request);
        }
        if (reply.delayMs > 0 && !waitOrStop(reply.delayMs)) {
            break;
        }
        if (reply.action == ServerReply::Action::Hang) {
            hangUntilStopOrClose(fd);
            break;
        }
        const bool closeAfter = lower(request.header("connection")) == "close";
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
        head += "Server: kestrelo-sandbox\r\n";
        head += "Content-Type: " + reply.contentType + "\r\n";
        for (const auto& [name, value] : reply.headers) {
            head += name + ": " + value + "\r\n";
        }
        // With no Content-Length the client knows the end only by the close. For a body of 1000
        // bytes and hugeBytes 100000 the filler goes out as 65536 and then 33464 spaces.
        if (reply.action == ServerReply::Action::StreamHuge) {
            head += "Connection: close\r\n\r\n";
            if (sendAll(fd, head.data(), head.size()) && sendAll(fd, reply.body.data(), reply.body.size())) {
                const std::string filler(64 * 1024, ' ');
                std::size_t sent = reply.body.size();
                while (sent < reply.hugeBytes && !stopping_.load()) {
                    const std::size_t part = std::min(filler.size(), reply.hugeBytes - sent);
                    if (!sendAll(fd, filler.data(), part)) {
                        break;
                    }
                    sent += part;
                }
            }
            break;
        }
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
        head += "\r\n";
        // The head promises the full length but only half the body follows, so the client is left
        // in the middle of a reply.
        if (reply.action == ServerReply::Action::ResetMidBody) {
            sendAll(fd, head.data(), head.size());
            sendAll(fd, reply.body.data(), reply.body.size() / 2);
            // Closing with a zero linger time resets the connection.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            // Closing and setting -1 under the lock keeps stop() from shutting down a number that
            // now belongs to another socket, and closeConnection() from closing it twice.
            std::lock_guard lock(mutex_);
            ::close(connection->fd);
            connection->fd = -1;
            connection->done = true;
            return;
        }
        // Cleared only after Content-Length was written, so a HEAD reply still tells the size of
        // the body it leaves out.
        if (request.method == "HEAD") {
            reply.body.clear();
        }
        if (!sendAll(fd, head.data(), head.size()) || !sendAll(fd, reply.body.data(), reply.body.size()) ||
            closeAfter) {
            break;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    // Set last, since it lets reapFinished() join this thread and close the descriptor. The
    // shutdown() before it shows the client the end at once, without waiting for that.
    connection->done = true;
}

void HttpServer::closeConnection(Connection* connection)
{
    if (connection->fd >= 0) {
        ::close(connection->fd);
        connection->fd = -1;
    }
}

}  // namespace kestrelo::sandbox
