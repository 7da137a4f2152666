#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Minimal clients over real sockets, written independently of the product,
// to look at the simulated unit from the outside.
namespace PlainClient
{
    using Clock = std::chrono::steady_clock;

    // The bytes the product sends for one page.
    std::string productRequest (const std::string& page, const std::string& host);

    struct HttpExchange
    {
        bool connected = false;
        int connectError = 0;           // errno of a failed connect
        std::string bytes;              // everything received
        int endError = 0;               // errno that ended reading; 0 for a clean close
        bool endedBySilence = false;    // nothing arrived for the silence limit
        bool endedByTimeLimit = false;  // data kept coming until the total limit
        int reads = 0;                  // reads that returned data
        Clock::duration elapsed {};     // from sending to the end of reading
    };

    // Connects (bounded by connectTimeoutMs), sends the request and reads
    // until the peer closes, an error, silenceMs without data, or
    // totalLimitMs in all. The client socket is bound to `from` when it is
    // not empty.
    HttpExchange exchange (const std::string& address, int port, const std::string& request,
                           int silenceMs = 1500, const std::string& from = {}, int connectTimeoutMs = 1000,
                           int totalLimitMs = 60000);

    inline HttpExchange get (const std::string& address, int port, const std::string& page, int silenceMs = 1500,
                             const std::string& from = {})
    {
        return exchange (address, port, productRequest (page, address), silenceMs, from);
    }

    struct Datagram
    {
        std::string bytes;
        std::string fromAddress;
        int fromPort = 0;
    };

    class UdpSocket
    {
    public:
        UdpSocket() = default;
        ~UdpSocket();

        UdpSocket (const UdpSocket&) = delete;
        UdpSocket& operator= (const UdpSocket&) = delete;

        // Binds to address:port ("0.0.0.0" for any); port 0 = any.
        bool bind (const std::string& address, int port, bool reuseAddress = false, bool broadcast = false);

        bool sendTo (const std::string& bytes, const std::string& address, int port);

        // The next datagram within timeoutMs, or nothing. `error` gets the
        // errno of a failed receive (e.g. ECONNREFUSED after an ICMP reply).
        std::optional<Datagram> receive (int timeoutMs, int* error = nullptr);

        // The next datagram from one sender address within timeoutMs;
        // others (e.g. from units of other test processes) are skipped.
        std::optional<Datagram> receiveFrom (const std::string& sender, int timeoutMs);

        // Throws away whatever has arrived so far.
        void drain();

    private:
        int fd = -1;
    };

    // errno of connecting to address:port within timeoutMs: 0 when it
    // connected, ETIMEDOUT when nothing answered.
    int connectResult (const std::string& address, int port, int timeoutMs = 1000);
} // namespace PlainClient
