/*
 * Turns one text command into changes on simulated units and a one-line reply. tokenize splits the
 * line into plain or quoted words, and execute passes them to run. run answers the commands that
 * need no unit itself and hands the rest to runOnUnits, which picks units by the selector in the
 * second word and calls runOnUnit on each in turn. Fault commands go on to setFault or clearFault,
 * which change the unit's model and then call unit.http.sync so the web server picks up the
 * change. Every line, whether it succeeds or fails, is written to the event log together with its
 * reply.
 */
#include "CommandInterpreter.h"

#include "CommandLine.h"
#include "Net.h"

#include <algorithm>
#include <iterator>

namespace simunit
{
    namespace
    {
        using Result = CommandInterpreter::Result;

        // A Result holds the ok flag, the reply text and the quit flag; only the quit command
        // builds one with quit set.
        Result fail (std::string why) { return { false, std::move (why), false }; }
        Result done (std::string text = {}) { return { true, std::move (text), false }; }

        // Returns 0 to 15 for a hex digit in either case and -1 for any other character, which
        // tokenize reports as a bad \x escape.
        int hexDigit (char c)
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        }

        // Only these four characters separate words; any other control byte becomes part of a
        // word.
        bool isBlank (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

        // "path=/x" at the end of a fault command limits it to one page.
        std::string takePathOption (std::vector<Token>& words)
        {
            // Only the last word counts, and only when it is unquoted and begins with "path=". For
            // example, "fault u1 404 path=/info" returns "/info" and leaves three words. A quoted
            // "path=..." stays an ordinary argument, and an empty return means no path was given.
            if (! words.empty() && ! words.back().quoted && words.back().text.rfind ("path=", 0) == 0)
            {
                auto path = words.back().text.substr (5);
                words.pop_back();
                return path;
            }

            return {};
        }

        // A missing word at index is not an error: target keeps its default, so trailing size
        // arguments are optional. A word that is present must be a decimal integer in [minimum,
        // maximum], and if it is not, the call fails and target is left unchanged.
        bool readSize (const std::vector<Token>& words, std::size_t index, long long minimum, long long maximum,
                       std::size_t& target)
        {
            if (index >= words.size())
                return true;

            long long value = 0;

            if (! parseInteger (words[index].text, minimum, maximum, value))
                return false;

            target = static_cast<std::size_t> (value);
            return true;
        }

        const char* helpText()
        {
            return "commands: ping units get set override comp stream rate payload datagram peer port serial "
                   "announce announce-period announce-to discovery discovery-reply page fault down up "
                   "log-stream quit (see README.md)";
        }
    } // namespace

    // An unquoted word runs to the next blank, so a quotation mark inside it is kept as text (a"b
    // is one word). A quoted token may be empty, and the next token needs no blank before it: "a"b
    // gives a quoted a followed by a plain b.
    std::optional<std::vector<Token>> tokenize (const std::string& line, std::string& error)
    {
        std::vector<Token> tokens;
        std::size_t i = 0;

        while (i < line.size())
        {
            if (isBlank (line[i]))
            {
                ++i;
                continue;
            }

            Token token;

            if (line[i] != '"')
            {
                while (i < line.size() && ! isBlank (line[i]))
                    token.text += line[i++];

                tokens.push_back (std::move (token));
                continue;
            }

            // The quoted flag lets commands tell the keyword default apart from the literal text
            // "default".
            token.quoted = true;
            ++i;
            bool closed = false;

            while (i < line.size())
            {
                const char c = line[i++];

                if (c == '"')
                {
                    closed = true;
                    break;
                }

                if (c != '\\')
                {
                    token.text += c;
                    continue;
                }

                // A backslash as the very last character leaves closed false, so the line is
                // reported as unterminated.
                if (i >= line.size())
                    break;

                const char e = line[i++];

                switch (e)
                {
                    case '\\': token.text += '\\'; break;
                    case '"':  token.text += '"'; break;
                    case 'r':  token.text += '\r'; break;
                    case 'n':  token.text += '\n'; break;
                    case 't':  token.text += '\t'; break;
                    // The NUL goes into the std::string as a real byte; it does not end the token.
                    case '0':  token.text += '\0'; break;
                    case 'x':
                    {
                        // Both digits must be present and valid. Trace: \x41 gives high 4 and low
                        // 1, so 4*16+1 = 65. \x4 at the end of the line fails the whole line; no
                        // partial byte is added.
                        const int high = i < line.size() ? hexDigit (line[i]) : -1;
                        const int low = i + 1 < line.size() ? hexDigit (line[i + 1]) : -1;

                        if (high < 0 || low < 0)
                        {
                            error = "\\x needs two hex digits";
                            return std::nullopt;
                        }

                        token.text += static_cast<char> (high * 16 + low);
                        i += 2;
                        break;
                    }
                    default:
                        error = std::string ("unknown escape \\") + e;
                        return std::nullopt;
                }
            }

            if (! closed)
            {
                error = "unterminated quoted text";
                return std::nullopt;
            }

            tokens.push_back (std::move (token));
        }

        return tokens;
    }

    // Only references are kept, so the units vector and the log must live longer than the
    // interpreter.
    CommandInterpreter::CommandInterpreter (std::vector<std::unique_ptr<Unit>>& allUnits, EventLog& eventLog)
        : units (allUnits), log (eventLog)
    {
    }

    // A tokenizer error becomes a failed Result that carries the tokenizer's message. The logged
    // reply is "ok" or "err", plus a space and the text when there is text, e.g. "ok pong" or "err
    // empty command". Logging happens before the return, so quit is recorded too.
    Result CommandInterpreter::execute (const std::string& line)
    {
        std::string error;
        const auto words = tokenize (line, error);
        const Result result = words.has_value() ? run (*words) : fail (error);

        log.emit ("", "command", "",
                  JsonObject().add ("data", line)
                              .add ("reply", (result.ok ? std::string ("ok") : std::string ("err"))
                                                 + (result.text.empty() ? "" : " " + result.text)));
        return result;
    }

    Result CommandInterpreter::run (const std::vector<Token>& words)
    {
        // A blank or whitespace-only line tokenizes to no words at all.
        if (words.empty())
            return fail ("empty command");

        // Only the text is compared, so a quoted "ping" works as well.
        const std::string& command = words[0].text;

        if (command == "ping")
            return done ("pong");

        if (command == "help")
            return done (helpText());

        if (command == "quit")
            return { true, {}, true };

        if (command == "units")
        {
            std::string names;

            // Unit names are joined with single spaces, in the order of the units vector.
            for (const auto& unit : units)
                names += (names.empty() ? "" : " ") + unit->model.name();

            return done (names);
        }

        if (command == "log-stream")
        {
            bool on = true;

            if (words.size() != 2 || ! parseSwitch (words[1].text, on))
                return fail ("usage: log-stream on|off");

            log.setLogsStreamDatagrams (on);
            return done();
        }

        // These commands need a UNIT selector as their second word. A name must appear both here
        // and in a branch of runOnUnit to work.
        static const char* const unitCommands[] = {
            "get", "set", "override", "comp", "stream", "rate", "payload", "datagram", "peer", "port", "serial",
            "announce", "announce-period", "announce-to", "discovery", "discovery-reply", "page", "fault",
            "down", "up"
        };

        if (std::find (std::begin (unitCommands), std::end (unitCommands), command) == std::end (unitCommands))
            return fail ("unknown command " + command + " (try help)");

        // This check guarantees that runOnUnits can read words[1].
        if (words.size() < 2)
            return fail ("usage: " + command + " UNIT ...");

        return runOnUnits (command, words);
    }

    Result CommandInterpreter::runOnUnits (const std::string& command, const std::vector<Token>& words)
    {
        const std::string& selector = words[1].text;
        std::vector<Unit*> selected;

        // "*" selects every unit; any other selector must equal a unit's name or its address text
        // exactly.
        for (const auto& unit : units)
            if (selector == "*" || selector == unit->model.name() || selector == unit->model.addressText())
                selected.push_back (unit.get());

        if (selected.empty())
            return fail ("no unit " + selector);

        // get replies with one description, so a selector that matches several units is refused
        // instead of showing only one of them.
        if (command == "get" && selected.size() != 1)
            return fail ("get takes one unit");

        Result last = done();

        // Units are changed in order and the first failure stops the loop, leaving the units
        // before it already changed. On success the reply is the last unit's text.
        for (auto* unit : selected)
        {
            last = runOnUnit (*unit, command, words);

            if (! last.ok)
                return last;
        }

        return last;
    }

    Result CommandInterpreter::runOnUnit (Unit& unit, const std::string& command, const std::vector<Token>& words)
    {
        auto& model = unit.model;
        // An index past the end gives a reference to a static empty string, so checks such as
        // argument (2).empty() need no bounds test.
        const auto argument = [&] (std::size_t i) -> const std::string& {
            static const std::string none;
            return i < words.size() ? words[i].text : none;
        };
        // The time is read once, so every restart in this command uses the same time.
        const auto now = nowMicros();
        std::string error;
        bool on = false;
        long long number = 0;
        double real = 0.0;

        if (command == "get")
            return done (model.describe());

        if (command == "set" || command == "override")
        {
            // The control index is held to 0 through controlCount - 1, which keeps the controls
            // lookup below in range.
            if (words.size() != 4 || ! parseInteger (argument (2), 0, controlCount - 1, number))
                return fail ("usage: " + command + " UNIT CONTROL(0-7) " + (command == "set" ? "VALUE" : "on|off"));

            auto& control = model.controls[static_cast<std::size_t> (number)];

            if (command == "set")
            {
                // The bounds of plus or minus 1e12 also reject NaN, because parseReal compares the
                // value against both limits.
                if (! parseReal (argument (3), -1.0e12, 1.0e12, real))
                    return fail ("not a number: " + argument (3));

                control.value = real;
            }
            else
            {
                if (! parseSwitch (argument (3), on))
                    return fail ("usage: override UNIT CONTROL on|off");

                control.overridden = on;
            }

            return done();
        }

        if (command == "comp")
        {
            if (words.size() != 3)
                return fail ("usage: comp UNIT JSON-TEXT");

            model.compJson = argument (2);
            return done();
        }

        if (command == "stream")
        {
            if (words.size() != 3 || ! parseSwitch (argument (2), on))
                return fail ("usage: stream UNIT on|off");

            model.setStreaming (on);
            // The stream schedule is restarted from now after each stream, rate or peer change.
            unit.sender.restartStream (now);
            return done();
        }

        if (command == "rate")
        {
            if (words.size() != 3 || ! parseReal (argument (2), 0.001, 1.0e6, real))
                return fail ("usage: rate UNIT HZ (0.001 to 1000000)");

            model.setRateHz (real);
            unit.sender.restartStream (now);
            return done();
        }

        if (command == "payload")
        {
            std::size_t padding = 0;

            // The "pad SIZE" form needs exactly four words, an unquoted pad and a size from 1 to
            // largestDatagram, and it drops any text override. A bad size falls through to the
            // word-count check below and gets the usage message.
            if (words.size() == 4 && ! words[2].quoted && words[2].text == "pad"
                && readSize (words, 3, 1, static_cast<long long> (largestDatagram), padding))
            {
                model.payloadOverride.reset();
                model.payloadPadding = padding;
                return done();
            }

            if (words.size() != 3)
                return fail ("usage: payload UNIT \"TEXT\"|default|pad SIZE");

            // Quoted text replaces the payload; only an unquoted default restores it and clears
            // the padding.
            if (words[2].quoted)
                model.payloadOverride = words[2].text;
            else if (words[2].text == "default")
            {
                model.payloadOverride.reset();
                model.payloadPadding = 0;
            }
            else
                return fail ("payload takes quoted text, default or pad SIZE");

            return done();
        }

        if (command == "datagram")
        {
            // With no third word the current state is sent once; a quoted third word is sent as
            // exactly those bytes.
            if (words.size() > 3 || (words.size() == 3 && ! words[2].quoted))
                return fail ("usage: datagram UNIT [\"TEXT\"]");

            const bool sent = words.size() == 3 ? unit.sender.sendRawOnce (words[2].text, error)
                                                : unit.sender.sendStateOnce (error);
            return sent ? done() : fail (error);
        }

        if (command == "peer")
        {
            // setPeer's return value decides whether the address, or auto, is accepted.
            if (words.size() != 3 || ! model.setPeer (argument (2)))
                return fail ("usage: peer UNIT ADDRESS|auto");

            unit.sender.restartStream (now);
            return done();
        }

        if (command == "port")
        {
            // Port 0 is allowed here, as in the port= unit setting.
            if (words.size() != 3 || ! parseInteger (argument (2), 0, 65535, number))
                return fail ("usage: port UNIT PORT");

            model.setStreamPort (static_cast<int> (number));
            return done();
        }

        if (command == "serial")
        {
            if (words.size() != 3)
                return fail ("usage: serial UNIT TEXT");

            model.setSerial (argument (2));
            return done();
        }

        if (command == "announce")
        {
            // now is tested before parseSwitch because it is not a switch word. It sends one
            // announcement without changing the announcing setting or its schedule.
            if (words.size() == 3 && argument (2) == "now")
                return unit.sender.announceOnce (error) ? done() : fail (error);

            if (words.size() != 3 || ! parseSwitch (argument (2), on))
                return fail ("usage: announce UNIT on|off|now");

            model.setAnnouncing (on);
            unit.sender.restartAnnouncements (now);
            return done();
        }

        if (command == "announce-period")
        {
            if (words.size() != 3 || ! parseInteger (argument (2), 1, 3600000, number))
                return fail ("usage: announce-period UNIT MS");

            model.setAnnouncePeriodMs (static_cast<int> (number));
            unit.sender.restartAnnouncements (now);
            return done();
        }

        if (command == "announce-to")
        {
            if (words.size() != 3 || ! model.setAnnounceTo (argument (2)))
                return fail ("usage: announce-to UNIT ADDRESS|auto");

            return done();
        }

        if (command == "discovery")
        {
            if (words.size() != 3 || ! parseSwitch (argument (2), on))
                return fail ("usage: discovery UNIT on|off");

            model.setDiscovery (on);
            return done();
        }

        if (command == "discovery-reply")
        {
            std::size_t padding = 0;

            if (words.size() == 4 && ! words[2].quoted && words[2].text == "pad"
                && readSize (words, 3, 1, static_cast<long long> (largestDatagram), padding))
            {
                model.discoveryReplyOverride.reset();
                model.discoveryPadding = padding;
                return done();
            }

            if (words.size() != 3)
                return fail ("usage: discovery-reply UNIT \"TEXT\"|default|pad SIZE");

            if (words[2].quoted)
                model.discoveryReplyOverride = words[2].text;
            else if (words[2].text == "default")
            {
                model.discoveryReplyOverride.reset();
                model.discoveryPadding = 0;
            }
            else
                return fail ("discovery-reply takes quoted text, default or pad SIZE");

            return done();
        }

        if (command == "page")
        {
            // The path must begin with '/'. Pages are stored under that exact path; quoted text
            // becomes the whole raw reply, and default removes the entry.
            if (words.size() != 4 || argument (2).empty() || argument (2)[0] != '/')
                return fail ("usage: page UNIT /PATH \"WHOLE RAW REPLY\"|default");

            if (words[3].quoted)
                model.customPages[argument (2)] = words[3].text;
            else if (words[3].text == "default")
                model.customPages.erase (argument (2));
            else
                return fail ("page takes quoted text or default");

            return done();
        }

        if (command == "fault")
        {
            // A third word of clear always means clearing, never a fault mode.
            if (words.size() >= 3 && argument (2) == "clear")
                return clearFault (unit, words);

            return setFault (unit, words);
        }

        if (command == "down" || command == "up")
        {
            if (words.size() != 2)
                return fail ("usage: " + command + " UNIT");

            return unit.setUp (command == "up", error) ? done() : fail (error);
        }

        // Reached only when unitCommands lists a name that has no branch above.
        return fail ("unknown command " + command + " (try help)");
    }

    Result CommandInterpreter::setFault (Unit& unit, const std::vector<Token>& allWords)
    {
        // The code works on a copy because takePathOption removes the path= word; after that,
        // words[2] is the mode. Modes that are not HTTP faults ignore the path, but it is still
        // logged.
        auto words = allWords;
        const std::string path = takePathOption (words);
        auto& model = unit.model;

        if (words.size() < 3)
            return fail ("usage: fault UNIT MODE [ARGS] [path=/PAGE] | fault UNIT clear [MODE]");

        const std::string& mode = words[2].text;

        if (mode == "wrong-serial")
        {
            model.wrongSerial = true;
            model.wrongSerialValue = words.size() > 3 ? words[3].text : std::string();
        }
        else if (mode == "no-stream")
        {
            model.noStreamFault = true;
        }
        else if (mode == "big-port")
        {
            // The default of 65536 is one above the largest valid port number.
            long long port = 65536;

            if (words.size() > 4 || (words.size() == 4 && ! parseInteger (words[3].text, 0, 999999999, port)))
                return fail ("usage: fault UNIT big-port [PORT (0-999999999)]");

            model.namedPortOverride = port;
        }
        else if (mode == "discovery-echo")
        {
            long long count = 1000;
            long long gap = 1;

            // The defaults are 1000 echoes, 1 ms apart. COUNT is the fourth word, and GAP_MS can
            // be given only after COUNT.
            if (words.size() > 5 || (words.size() >= 4 && ! parseInteger (words[3].text, 1, 100000, count))
                || (words.size() == 5 && ! parseInteger (words[4].text, 0, 60000, gap)))
                return fail ("usage: fault UNIT discovery-echo [COUNT (1-100000) [GAP_MS]]");

            model.echoCount = static_cast<int> (count);
            model.echoGapMs = static_cast<int> (gap);
        }
        else if (const auto fault = httpFaultNamed (mode); fault.has_value() && *fault != HttpFault::none)
        {
            // refuse and noAccept act on the whole web server, so a page path makes no sense with
            // them.
            if (! path.empty() && (*fault == HttpFault::refuse || *fault == HttpFault::noAccept))
                return fail ("fault " + mode + " takes the whole web server; it has no path=");

            HttpFaultSettings settings;
            settings.mode = *fault;
            settings.path = path;

            // slow and the two endless modes send their reply in pieces. The gap is copied into
            // gap so an optional fifth word can replace it.
            const bool endless = *fault == HttpFault::endlessHead || *fault == HttpFault::endlessBody;

            // An endless reply trickles small pieces unless told otherwise.
            if (endless)
            {
                settings.segmentBytes = 32;
                settings.segmentGapMs = 200;
            }

            long long gap = settings.segmentGapMs;
            const bool segmented = *fault == HttpFault::slow || endless;
            // mixed-404 defaults to the header variant; an unknown name in the fourth word gives
            // nullopt, which makes ok false.
            std::optional<Mixed404> variant = Mixed404::header;

            if (*fault == HttpFault::mixed404 && words.size() > 3)
                variant = mixed404Named (words[3].text);

            // Each clause applies only to its own mode, so the fourth word means a different thing
            // for each: the short length, the reset count, the piece size, or the mixed-404
            // variant. For example, "fault u1 slow 64 50" gives 64-byte pieces sent 50 ms apart.
            const bool ok = (*fault != HttpFault::shortPage || readSize (words, 3, 0, 1 << 20, settings.shortLength))
                         && (*fault != HttpFault::reset || readSize (words, 3, 1, 1 << 20, settings.resetAfter))
                         && (! segmented || readSize (words, 3, 1, 1 << 20, settings.segmentBytes))
                         && (! segmented || words.size() < 5 || parseInteger (words[4].text, 0, 60000, gap))
                         && variant.has_value();

            if (! ok)
                return fail ("bad argument for fault " + mode);

            settings.mixed404 = *variant;

            settings.segmentGapMs = static_cast<int> (gap);
            // The settings are stored in the model before sync so that sync applies them. If sync
            // fails the error is returned, but the model keeps the new fault.
            model.httpFault = settings;

            std::string error;

            if (! unit.http.sync (error))
                return fail (error);
        }
        else
        {
            return fail ("unknown fault " + mode
                         + " (refuse no-accept silent 404 500 short slow reset endless-head endless-body mixed-404"
                           " wrong-serial no-stream big-port discovery-echo)");
        }

        // The log entry is written only after every check and the sync have succeeded.
        log.emit (model.name(), "fault", "", JsonObject().add ("mode", mode).add ("on", true).add ("path", path));
        return done();
    }

    Result CommandInterpreter::clearFault (Unit& unit, const std::vector<Token>& words)
    {
        auto& model = unit.model;
        // With no mode word, every fault is cleared.
        const std::string mode = words.size() > 3 ? words[3].text : std::string ("all");

        if (mode == "all" || mode == "wrong-serial")
        {
            model.wrongSerial = false;
            model.wrongSerialValue.clear();
        }

        if (mode == "all" || mode == "no-stream")
            model.noStreamFault = false;

        if (mode == "all" || mode == "big-port")
            model.namedPortOverride.reset();

        if (mode == "all" || mode == "discovery-echo")
        {
            // Clearing discovery-echo sets both the echo count and the gap back to 1.
            model.echoCount = 1;
            model.echoGapMs = 1;
        }

        const auto fault = httpFaultNamed (mode);
        const bool otherFault = mode == "wrong-serial" || mode == "no-stream" || mode == "big-port" || mode == "discovery-echo";

        // An HTTP mode is cleared only when it is the active one; naming an inactive HTTP fault
        // does nothing but still succeeds. An unknown name has matched no earlier branch, so
        // nothing has changed when it fails here.
        if (mode == "all" || (fault.has_value() && *fault == model.httpFault.mode))
            model.httpFault = HttpFaultSettings();
        else if (! fault.has_value() && ! otherFault)
            return fail ("unknown fault " + mode);

        std::string error;

        // sync and the stream restart run after every clear, including modes that are not HTTP
        // faults.
        if (! unit.http.sync (error))
            return fail (error);

        unit.sender.restartStream (nowMicros());
        log.emit (model.name(), "fault", "", JsonObject().add ("mode", mode).add ("on", false).add ("path", ""));
        return done();
    }
} // namespace simunit
