// A keep-alive HTTP/1.1 connection to the real program on its fixed port,
// for the benchmarks that set it up through its routes.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/loopback_port.hpp"

namespace velmora::bench {

// Aborts on anything but a 200 answer: a benchmark has nothing to measure then.
class ProgramHttp {
public:
    static constexpr std::uint16_t kPort = 18790;

    ProgramHttp() {
        fd_ = test::connect_loopback(kPort);
        if (fd_ < 0) std::abort();
        // Requests here are small writes each followed by a wait for the answer; with Nagle's
        // algorithm on, the last piece of a request could be held back until earlier bytes are
        // acknowledged, and that delay would land in the measured times.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~ProgramHttp() { ::close(fd_); }
    // The answer's body; aborts on anything but 200.
    // `headers`: further header lines, each ending in CRLF.
    std::string post(const std::string& target, const std::string& body, const std::string& headers = "") {
        // `headers` goes in just before Content-Length, so a header line without its CRLF would
        // run into that one. The length is the body's size in bytes, not characters.
        return request("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:18790\r\nContent-Type: application/json\r\n" +
                           headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                       target);
    }
    std::string get(const std::string& target) {
        return request("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:18790\r\n\r\n", target);
    }
    std::string del(const std::string& target) {
        return request("DELETE " + target + " HTTP/1.1\r\nHost: 127.0.0.1:18790\r\n\r\n", target);
    }

private:
    std::string request(const std::string& req, const std::string& target) {
        // A write may take only part of a large request, so the loop goes on from the first byte
        // not yet sent.
        for (std::size_t at = 0; at < req.size();) {
            auto n = ::write(fd_, req.data() + at, req.size() - at);
            if (n <= 0) std::abort();
            at += static_cast<std::size_t>(n);
        }
        for (;;) {
            // The buffer is checked before each read, and a read follows only while the head or
            // part of the body is still missing.
            auto head_end = buf_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                auto cl = buf_.find("Content-Length: ");
                if (cl == std::string::npos) cl = buf_.find("content-length: ");
                std::size_t length = 0;
                // Both spellings searched for are 16 characters long, so the digits begin at `cl +
                // 16`; parsing stops at the CR that ends the line.
                std::from_chars(buf_.data() + cl + 16, buf_.data() + head_end, length);
                // The blank line takes 4 bytes: with `head_end` at 100 and a length of 20, the
                // body starts at 104 and the answer is whole once 124 bytes are held.
                if (buf_.size() >= head_end + 4 + length) {
                    if (buf_.compare(0, 12, "HTTP/1.1 200") != 0) {
                        std::fprintf(stderr, "%s -> %s\n", target.c_str(), buf_.substr(0, head_end).c_str());
                        std::abort();
                    }
                    auto out = buf_.substr(head_end + 4, length);
                    // Just this answer is removed; left in place, its head would be found again by
                    // the next request on the connection.
                    buf_.erase(0, head_end + 4 + length);
                    return out;
                }
            }
            char chunk[65536];
            auto n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) std::abort();
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    std::string buf_;
};

}  // namespace velmora::bench
