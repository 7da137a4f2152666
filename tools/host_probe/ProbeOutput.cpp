/*
 * Writes probe results to standard output as single JSON lines. It uses raw write calls on the
 * descriptor rather than stdio, so no output waits in a buffer. A Record collects its members on a
 * ref-counted DynamicObject whose first member is step.
 */
#include "ProbeOutput.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace HostProbe
{
    namespace
    {
        void writeAll (const char* data, size_t size) noexcept
        {
            while (size > 0)
            {
                const auto written = ::write (STDOUT_FILENO, data, size);

                // A failed write, other than an interrupted one, is dropped silently. The rest of
                // the line is lost, but the probe goes on.
                if (written < 0)
                {
                    if (errno == EINTR)
                        continue;

                    return;
                }

                data += written;
                // A write may take fewer bytes than asked; the loop resumes after those already
                // written.
                size -= static_cast<size_t> (written);
            }
        }
    } // namespace

    Record::Record (const juce::String& step)
        : object (new juce::DynamicObject())
    {
        // Set first so that step leads every line.
        object->setProperty ("step", step);
    }

    Record& Record::set (const juce::Identifier& name, const juce::var& value)
    {
        object->setProperty (name, value);
        return *this;
    }

    void Record::emit() const
    {
        // One write per record, so that lines never interleave with the
        // watchdog's.
        const auto line = juce::JSON::toString (toVar(), true) + "\n";
        const auto utf8 = line.toRawUTF8();
        writeAll (utf8, std::strlen (utf8));
    }

    void emitError (const juce::String& step, const juce::String& message)
    {
        Record (step).set ("error", message).emit();
    }

    void writeLine (const char* text) noexcept
    {
        writeAll (text, std::strlen (text));
    }
} // namespace HostProbe
