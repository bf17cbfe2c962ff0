// A small HTTP/1.1 server on loopback for the sandbox: several listening
// ports, one thread per connection, keep-alive, replies that can be
// delayed, withheld (hang) or cut by a connection reset.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrelo::sandbox {

struct ServerRequest {
    int port = 0;
    std::string method;
    std::string target;
    std::string head;  // request line and header lines as received
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string header(const std::string& lowerName) const;
};

struct ServerReply {
    // StreamHuge: no Content-Length; the body, then spaces up to
    // `hugeBytes` in all, sent as they are written (never held), then close.
    enum class Action { Send, Hang, ResetMidBody, StreamHuge };
    int status = 200;
    std::string contentType = "text/html; charset=gbk";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int delayMs = 0;
    Action action = Action::Send;
    std::size_t hugeBytes = 0;
};

class HttpServer {
public:
    using Handler = std::function<ServerReply(const ServerRequest&)>;

    HttpServer() = default;
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens `count` listening sockets on 127.0.0.1 (ports from basePort on,
    // or ephemeral when basePort is 0). False when one cannot be opened.
    bool listen(int count, std::uint16_t basePort);
    const std::vector<std::uint16_t>& ports() const { return ports_; }
    void start(Handler handler);
    void stop();

private:
    struct Connection {
        int fd = -1;
        int port = 0;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(Connection* connection);
    bool waitOrStop(int milliseconds);
    void hangUntilStopOrClose(int fd);
    void reapFinished();
    static void closeConnection(Connection* connection);

    Handler handler_;
    std::vector<int> listenFds_;
    std::vector<std::uint16_t> ports_;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::list<std::unique_ptr<Connection>> connections_;
    int wakePipe_[2] = {-1, -1};
};

}  // namespace kestrelo::sandbox
