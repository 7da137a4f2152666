#include "WireFormats.h"

#include "Json.h"

#include <cctype>

namespace simunit
{
    namespace
    {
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

        text += "], \"comp\":" + compJson + "}";
        return text;
    }

    std::string identityReply (const std::string& serial)
    {
        const std::string body =
            "<!DOCTYPE html>\n"
            "<html><head><title>HLV</title></head><body>\n"
            "<h1>HLV</h1>\n"
            "<pre>\n"
            "DEVICE: \"HLV\"\n"
            "SNR: \"" + serial + "\"\n"
            "FIRMWARE: \"2.1.7\"\n"
            "HARDWARE: \"C\"\n"
            "</pre>\n"
            "</body></html>\n";

        return httpReply ("HTTP/1.1 200 OK", "text/html", body);
    }

    std::string infoReply (int streamPort, const std::string& serial)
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
} // namespace simunit
