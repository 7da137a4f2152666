/*
 * Turns the host probe's audio-thread records into readable call stacks. The constructor settles
 * on the plug-in's shared object and looks up addr2line on PATH, and problem() reports which of
 * the two is missing. resolve parses every allocation, deallocation and lock stack from its
 * "module+0xoffset < ..." text and gathers the distinct plug-in offsets. It runs addr2line once on
 * all of them, then rebuilds each stack with a function and file:line for each inlined level, cut
 * at the first host frame after the plug-in's frames. productStacks keeps the stacks whose source
 * lies in this repository, and describeStacks formats them for a failure message.
 */
#include "tests/tools/AudioThreadStacks.h"

#include "tests/tools/ChildProcessRun.h"

#include <map>
#include <set>
#include <sstream>

namespace ToolTests
{
    namespace
    {
        // Bounds the single addr2line run over every distinct offset. Once it passes,
        // runChildProcess kills the tool and whatever output had arrived is still parsed.
        constexpr int addr2lineTimeoutMs = 120000;

        // The repository this test was built from: debug information names
        // our own sources by their absolute paths under it.
        juce::File sourceRoot()
        {
            // __FILE__ lies in tests/tools, so three steps up reach the root. Moving this file
            // changes that count.
            return juce::File (__FILE__).getParentDirectory().getParentDirectory().getParentDirectory();
        }

        // The shared object a host loads from the artefact.
        juce::File binaryOf (const juce::File& artefact)
        {
            // A directory is taken as a VST3 bundle: "X.vst3" gives
            // X.vst3/Contents/x86_64-linux/X.so. Anything else, such as a VST2 library, is used as
            // it is.
            if (artefact.isDirectory())
                return artefact.getChildFile ("Contents").getChildFile ("x86_64-linux")
                               .getChildFile (artefact.getFileNameWithoutExtension() + ".so");

            return artefact;
        }

        struct Frame
        {
            std::string module;
            juce::uint64 offset = 0;
        };

        // "module+0xoffset < module+0xoffset < ..."
        std::vector<Frame> parseFrames (const juce::String& text)
        {
            std::vector<Frame> frames;

            for (const auto& item : juce::StringArray::fromTokens (text, "<", ""))
            {
                const auto trimmed = item.trim();
                // The last "+0x" splits module from offset: "X.so+0x1a2b" gives module "X.so" and
                // offset 0x1a2b. A frame without one keeps its whole text as the module with
                // offset 0, and resolve never looks offset 0 up.
                const auto plus = trimmed.lastIndexOf ("+0x");

                if (plus < 0)
                    frames.push_back ({ trimmed.toStdString(), 0 });
                else
                    frames.push_back ({ trimmed.substring (0, plus).toStdString(),
                                        static_cast<juce::uint64> (trimmed.substring (plus + 3).getHexValue64()) });
            }

            return frames;
        }

        struct SourceLine
        {
            std::string function;
            std::string place;   // file:line
        };

        // What addr2line prints with -a -f -i: the address, then a function
        // and a place for each inlined level, innermost first.
        std::map<juce::uint64, std::vector<SourceLine>> parseAddr2line (const std::string& output)
        {
            std::map<juce::uint64, std::vector<SourceLine>> resolved;
            // Points at a node of the map. std::map nodes stay put while later addresses are
            // inserted, so the pointer stays valid.
            std::vector<SourceLine>* current = nullptr;
            const auto lines = juce::StringArray::fromLines (juce::String (output));

            for (int i = 0; i < lines.size(); ++i)
            {
                if (lines[i].startsWith ("0x"))
                {
                    current = &resolved[static_cast<juce::uint64> (lines[i].substring (2).getHexValue64())];
                    continue;
                }

                // After an address, lines come in pairs of function then place, and each pair is
                // consumed together by advancing i. Lines before the first address, and a lone
                // trailing line, are dropped.
                if (current != nullptr && lines[i].isNotEmpty() && i + 1 < lines.size())
                {
                    current->push_back ({ lines[i].toStdString(), lines[i + 1].toStdString() });
                    ++i;
                }
            }

            return resolved;
        }
    } // namespace

    AudioThreadStacks::AudioThreadStacks (const juce::File& pluginArtefact)
        : binary (binaryOf (pluginArtefact)), addr2line (findOnPath ("addr2line"))
    {
    }

    std::string AudioThreadStacks::problem() const
    {
        // A missing addr2line is reported before a missing binary.
        if (addr2line.empty())
            return "no addr2line on PATH: cannot tell the plug-in's stacks apart";

        if (! binary.existsAsFile())
            return "no plug-in binary at " + binary.getFullPathName().toStdString();

        return {};
    }

    std::vector<AudioThreadStack> AudioThreadStacks::resolve (const std::vector<juce::var>& audioRecords) const
    {
        struct Raw
        {
            std::string kind;
            juce::int64 count;
            std::vector<Frame> frames;
        };

        // Keeps record order, then the order allocation, deallocation, lock, then list order; the
        // returned stacks follow it.
        std::vector<Raw> raw;
        // A set, so each offset reaches addr2line once however many stacks share it.
        std::set<juce::uint64> offsets;
        // Frames belong to the plug-in by file name alone, such as "X.so".
        const auto moduleName = binary.getFileName().toStdString();

        for (const auto& record : audioRecords)
        {
            for (const auto& [property, kind] : { std::pair<const char*, const char*> { "allocationStacks", "allocation" },
                                                  { "deallocationStacks", "deallocation" },
                                                  { "lockStacks", "lock" } })
            {
                const auto list = record[property];

                for (int i = 0; i < list.size(); ++i)
                {
                    Raw stack { kind, static_cast<juce::int64> (list[i]["count"]), parseFrames (list[i]["frames"].toString()) };

                    // Offset 0 is skipped because subtracting 1 from it would wrap.
                    for (const auto& frame : stack.frames)
                        if (frame.module == moduleName && frame.offset > 0)
                            offsets.insert (frame.offset - 1);   // a return address: the call is just before it

                    raw.push_back (std::move (stack));
                }
            }
        }

        std::map<juce::uint64, std::vector<SourceLine>> resolved;

        // With no offsets, or with a tool or binary missing, resolved stays empty. Every plug-in
        // frame then prints raw and marks its stack unresolved.
        if (! offsets.empty() && problem().empty())
        {
            // -a echoes each address, which parseAddr2line uses as the key; -C demangles, and -i
            // lists the inlined levels.
            std::vector<std::string> arguments { addr2line, "-a", "-f", "-C", "-i", "-e", binary.getFullPathName().toStdString() };

            for (const auto offset : offsets)
                arguments.push_back ("0x" + juce::String::toHexString (static_cast<juce::int64> (offset)).toStdString());

            // LC_ALL=C is the whole environment, which keeps the output in the fixed form the
            // parser reads. addr2line is already a full path, so it needs no PATH.
            const auto run = runChildProcess (arguments, { "LC_ALL=C" }, addr2lineTimeoutMs);
            resolved = parseAddr2line (run.standardOutput);
        }

        // The trailing slash stops a sibling folder whose name merely starts with the root's name
        // from matching.
        const auto root = sourceRoot().getFullPathName().toStdString() + "/";
        std::vector<AudioThreadStack> stacks;

        for (const auto& stack : raw)
        {
            AudioThreadStack result { stack.kind, stack.count, {}, false };
            // Records whether the previous frame was in the plug-in. Frames of other modules
            // before the first plug-in frame are therefore kept.
            bool inPlugin = false;

            for (const auto& frame : stack.frames)
            {
                // Past the plug-in's frames lies only the host that called it.
                if (inPlugin && frame.module != moduleName)
                {
                    result.frames.push_back ("(called by " + frame.module + ")");
                    break;
                }

                inPlugin = frame.module == moduleName;

                // Uses the same key, offset minus 1, as when the offsets were gathered; frames of
                // other modules never match.
                const auto found = frame.module == moduleName && frame.offset > 0 ? resolved.find (frame.offset - 1) : resolved.end();

                if (frame.module == moduleName && (found == resolved.end() || found->second.empty()
                                                   || found->second.front().place.rfind ("??", 0) == 0))
                    result.resolved = false;

                // An unresolved frame prints its original offset, not decremented: "X.so+0x1a2b".
                if (found == resolved.end() || found->second.empty())
                {
                    std::ostringstream text;
                    text << frame.module << "+0x" << std::hex << frame.offset;
                    result.frames.push_back (text.str());
                    continue;
                }

                for (const auto& line : found->second)
                {
                    result.frames.push_back (line.function + " at " + line.place);
                    // Any inlined level under the root marks the whole stack.
                    result.reachesProductCode = result.reachesProductCode || line.place.rfind (root, 0) == 0;
                }
            }

            stacks.push_back (std::move (result));
        }

        return stacks;
    }

    std::vector<AudioThreadStack> productStacks (const std::vector<AudioThreadStack>& stacks)
    {
        std::vector<AudioThreadStack> found;

        for (const auto& stack : stacks)
            if (stack.reachesProductCode)
                found.push_back (stack);

        return found;
    }

    std::string describeStacks (const std::vector<AudioThreadStack>& stacks)
    {
        std::ostringstream text;

        for (const auto& stack : stacks)
        {
            // Each stack opens on a new line, such as "lock x3:", with its frames indented four
            // spaces. No stacks give an empty string.
            text << "\n" << stack.kind << " x" << stack.count << ":";

            for (const auto& frame : stack.frames)
                text << "\n    " << frame;
        }

        return text.str();
    }
} // namespace ToolTests
