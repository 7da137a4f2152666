/*
 * Builds the byte sequences a simulated unit puts on the wire: discovery replies, announcements,
 * state datagrams and complete HTTP replies. It also provides helpers that bend those replies for
 * faults. Every HTTP reply goes through httpReply; the fault helpers split such a reply with
 * splitReply, rewrite its head or body, and join it again. The filler and padding functions
 * produce texts of a requested size.
 */
#include "WireFormats.h"

#include "Json.h"

#include <cctype>

namespace simunit
{
    namespace
    {
        // Joins the status line, three headers and the body. A body whose length digits hold "404"
        // gets one newline, so a 404-byte body goes out as 405 bytes.
        std::string httpReply (const char* statusLine, const char* contentType, std::string body)
        {
            // A Content-Length that reads "404" would look like a missing page
            // to a client that searches the raw reply.
            if (std::to_string (body.size()).find ("404") != std::string::npos)
                body += '\n';

            return std::string (statusLine) + "\r\n"
                 + "Content-Type: " + contentType + "\r\n"
                 + "Content-Length: " + std::to_string (body.size()) + "\r\n"
                 + "Connection: close\r\n"
                 + "\r\n"
                 + body;
        }
    } // namespace

    std::string discoveryReply (const std::string& serial)
    {
        return std::string (deviceName) + ":SN" + serial;
    }

    std::string announcement (const std::string& serial)
    {
        return JsonObject().add ("device", deviceName).add ("serial", serial).text();
    }

    std::string stateDatagram (const std::array<ControlState, controlCount>& controls,
                               const std::string& compJson)
    {
        std::string text = "{\"knobs\":[";

        for (std::size_t i = 0; i < controls.size(); ++i)
        {
            if (i > 0)
                text += ',';

            text += '[' + jsonNumber (controls[i].value) + ",0,0,0," + (controls[i].overridden ? "1" : "0") + ']';
        }

        // compJson is pasted in unquoted, so it must already be JSON text; the default "0" gives
        // "comp":0.
        text += "], \"comp\":" + compJson + "}";
        return text;
    }

    std::string identityReply (const std::string& serial, std::optional<long long> namedPort)
    {
        const std::string portField = namedPort.has_value() ? "PORT: \"" + std::to_string (*namedPort) + "\"\n"
                                                            : std::string();

        const std::string body =
            "<!DOCTYPE html>\n"
            "<html><head><title>HLV</title></head><body>\n"
            "<h1>HLV</h1>\n"
            "<pre>\n"
            "DEVICE: \"HLV\"\n"
            "SNR: \"" + serial + "\"\n"
            "FIRMWARE: \"2.1.7\"\n"
            "HARDWARE: \"C\"\n"
            + portField +
            "</pre>\n"
            "</body></html>\n";

        return httpReply ("HTTP/1.1 200 OK", "text/html", body);
    }

    std::string infoReply (long long streamPort, const std::string& serial)
    {
        // "port" comes first and is written with one blank after the colon:
        // the product reads the number seven characters after "port".
        const std::string body = "{\"port\": " + std::to_string (streamPort)
                               + ", \"device\": \"HLV\", \"SNR\": " + jsonQuote (serial)
                               + ", \"firmware\": \"2.1.7\"}";

        return httpReply ("HTTP/1.1 200 OK", "application/json", body);
    }

    std::string knobReply()
    {
        return httpReply ("HTTP/1.1 200 OK", "text/plain", "OK");
    }

    std::string notFoundReply()
    {
        return httpReply ("HTTP/1.1 404 Not Found", "text/html",
                          "<html><body><h1>Error 404</h1><p>Not Found</p></body></html>\n");
    }

    std::string serverErrorReply()
    {
        return httpReply ("HTTP/1.1 500 Internal Server Error", "text/html",
                          "<html><body><h1>Error 500</h1><p>Internal Server Error</p></body></html>\n");
    }

    // Requires "HTTP/" at the start and three digits right after the first space: "HTTP/1.1 200
    // OK" gives 200, and "HTTP/1.1 2x0" gives 0. Only three characters are read, so "HTTP/1.1
    // 2000" also gives 200.
    int statusOf (const std::string& reply)
    {
        const std::string prefix = "HTTP/";
        const auto space = reply.find (' ');

        if (reply.compare (0, prefix.size(), prefix) != 0 || space == std::string::npos
            || space + 4 > reply.size())
            return 0;

        int status = 0;

        for (std::size_t i = space + 1; i < space + 4; ++i)
        {
            if (! std::isdigit (static_cast<unsigned char> (reply[i])))
                return 0;

            status = status * 10 + (reply[i] - '0');
        }

        return status;
    }

    ReplyParts splitReply (const std::string& reply)
    {
        const auto end = reply.find ("\r\n\r\n");

        if (end == std::string::npos)
            return { reply, {} };

        // end + 2 keeps the head's final \r\n and end + 4 skips the blank line, so head + "\r\n" +
        // body rebuilds the reply.
        return { reply.substr (0, end + 2), reply.substr (end + 4) };
    }

    std::string withContentLength (const std::string& head, std::size_t length)
    {
        const std::string name = "Content-Length: ";
        const std::string line = name + std::to_string (length) + "\r\n";
        // Searching for \r\n before the name matches only a header line, never the status line. A
        // missing header is appended, which relies on the head ending in \r\n as splitReply leaves
        // it.
        const auto start = head.find ("\r\n" + name);

        if (start == std::string::npos)
            return head + line;

        const auto lineStart = start + 2;
        const auto lineEnd = head.find ("\r\n", lineStart);
        // The old line is replaced whole, and the text after its \r\n is kept.
        return head.substr (0, lineStart) + line + (lineEnd == std::string::npos ? std::string() : head.substr (lineEnd + 2));
    }

    std::string withMixed404 (const std::string& reply, Mixed404 variant)
    {
        auto parts = splitReply (reply);
        const auto statusEnd = parts.head.find ("\r\n");
        const auto statusLine = parts.head.substr (0, statusEnd);
        const auto otherLines = statusEnd == std::string::npos ? std::string() : parts.head.substr (statusEnd + 2);

        switch (variant)
        {
            case Mixed404::header:
                parts.head = statusLine + "\r\n" + "X-Error: Error 404\r\n" + otherLines;
                break;

            case Mixed404::reason:
                // The status code comes from the original reply, so a 200 page reads "HTTP/1.1 200
                // OK, no Error 404".
                parts.head = "HTTP/1.1 " + std::to_string (statusOf (reply)) + " OK, no Error 404\r\n" + otherLines;
                break;

            case Mixed404::length:
            {
                auto length = parts.body.size();

                // Grows the length to the first number holding "404": a 30-byte body becomes 404
                // bytes with 374 blanks, and a 500-byte body becomes 1404 bytes.
                while (std::to_string (length).find ("404") == std::string::npos)
                    ++length;

                parts.body += std::string (length - parts.body.size(), ' ');
                parts.head = withContentLength (parts.head, length);
                break;
            }

            case Mixed404::status:
                parts.head = "HTTP/1.1 404 Not Found\r\n" + otherLines;
                break;
        }

        // Puts back the blank line that splitReply removed.
        return parts.head + "\r\n" + parts.body;
    }

    std::string headPromisingMore (const std::string& reply)
    {
        const auto parts = splitReply (reply);
        // Promises the body plus 1 MiB, stepping past any length holding "404": a 100-byte body
        // promises 1048676 bytes. The returned head includes the blank line, so the body can
        // follow at once.
        auto promised = parts.body.size() + (std::size_t (1) << 20);

        while (std::to_string (promised).find ("404") != std::string::npos)
            ++promised;

        return withContentLength (parts.head, promised) + "\r\n";
    }

    std::string fillerHeaderBytes (std::size_t offset, std::size_t bytes)
    {
        static const std::string line = "X-Filler: abcdefghijklmnopqrstuvwxyz\r\n";
        std::string text (bytes, ' ');

        // The offset resumes the 38-byte line where the previous piece stopped, so pieces sent one
        // after another join into whole lines. For example, offset 40 starts at the line's third
        // character.
        for (std::size_t i = 0; i < bytes; ++i)
            text[i] = line[(offset + i) % line.size()];

        return text;
    }

    std::string fillerBody (std::size_t bytes)
    {
        return std::string (bytes, ' ');
    }

    std::string paddedText (const std::string& text, std::size_t size)
    {
        // Dots are added only to reach size; a longer text is returned unchanged.
        return text.size() >= size ? text : text + std::string (size - text.size(), '.');
    }

    std::string paddedStateDatagram (const std::string& datagram, std::size_t size)
    {
        static const std::string memberStart = ", \"pad\":\"";
        const auto brace = datagram.rfind ('}');
        // overhead counts the member's opening text plus its closing quote, 10 bytes. A 200-byte
        // datagram padded to 300 gets 90 'x's: 200 + 9 + 90 + 1. A smaller size, or a text without
        // a brace, falls back to dots at the end.
        const auto overhead = memberStart.size() + 1;

        if (brace == std::string::npos || datagram.size() + overhead > size)
            return paddedText (datagram, size);

        return datagram.substr (0, brace) + memberStart + std::string (size - datagram.size() - overhead, 'x') + "\""
             + datagram.substr (brace);
    }
} // namespace simunit
