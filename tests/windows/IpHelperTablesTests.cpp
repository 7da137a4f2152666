/*
 * Tests the Windows IP Helper glue. interfacesFromTables joins an address table, laid out as
 * GetIpAddrTable lays it out, with an adapter list, linked as GetAdaptersInfo links it, and
 * returns an interface table that KSW::Discovery::sweepTargets turns into broadcast targets.
 * addressFromAdapterText reads an adapter's dotted address text. readGrowingTable calls a table
 * function again and again, growing its buffer to the size each answer reports. AddressTable and
 * AdapterList build those Windows structures in memory, and ScriptedTableCall answers the table
 * calls from a script while recording every call. The last test reads the real machine's
 * interfaces.
 */
#include <gtest/gtest.h>

#include "modules/ksw_broadcast/DiscoveryProtocol.h"
#include "platform/Sockets.h"
#include "platform/windows/IpHelperTables.h"

#include <deque>
#include <vector>

namespace
{
    using Platform::IpHelper::TableBuffer;

    // Parses dotted text into the host-order value that the rows below pass through htonl.
    juce::uint32 ip (const char* text)
    {
        return *Platform::parseIpv4 (text);
    }

    //==========================================================================
    // An address table as GetIpAddrTable lays it out.
    class AddressTable
    {
    public:
        struct Row
        {
            const char* address;
            const char* mask;
            DWORD broadcastField = 1;
            unsigned short type = MIB_IPADDR_PRIMARY;
        };

        // The buffer holds the table header plus one row per entry. The rows are written through
        // table->table[i] as the system's variable-length table is.
        explicit AddressTable (std::vector<Row> rows)
            : buffer (sizeof (MIB_IPADDRTABLE) + rows.size() * sizeof (MIB_IPADDRROW))
        {
            auto* table = static_cast<MIB_IPADDRTABLE*> (buffer.data());
            table->dwNumEntries = (DWORD) rows.size();

            for (size_t i = 0; i < rows.size(); ++i)
            {
                auto& row = table->table[i];
                row = {};
                // The system table stores addresses and masks in network order, so the join must
                // turn them back. RowFieldsComeFromTheAddressTableInHostOrder checks that.
                row.dwAddr = htonl (ip (rows[i].address));
                row.dwMask = htonl (ip (rows[i].mask));
                row.dwBCastAddr = rows[i].broadcastField;
                row.wType = rows[i].type;
            }
        }

        const MIB_IPADDRTABLE* get() const { return buffer.as<MIB_IPADDRTABLE>(); }

    private:
        TableBuffer buffer;
    };

    // An adapter list as GetAdaptersInfo links it; each adapter lists its
    // addresses as dotted text.
    class AdapterList
    {
    public:
        struct Adapter
        {
            const char* name;
            std::vector<const char*> addresses;
            UINT type = MIB_IF_TYPE_ETHERNET;
        };

        // entries is sized once before any Next pointer is taken, so &entries[i + 1] stays valid.
        // The first address goes in the adapter's own IpAddressList, and each further one in an
        // extra node chained by Next.
        explicit AdapterList (const std::vector<Adapter>& adapters)
            : entries (adapters.size())
        {
            for (size_t i = 0; i < adapters.size(); ++i)
            {
                auto& entry = entries[i];
                entry = {};
                // With _TRUNCATE, a name too long for the field is cut to fit rather than failing
                // the copy.
                strncpy_s (entry.AdapterName, adapters[i].name, _TRUNCATE);
                entry.Type = adapters[i].type;
                entry.Next = i + 1 < entries.size() ? &entries[i + 1] : nullptr;

                IP_ADDR_STRING* slot = &entry.IpAddressList;

                for (size_t a = 0; a < adapters[i].addresses.size(); ++a)
                {
                    if (a > 0)
                    {
                        extra.push_back ({});
                        slot->Next = &extra.back();
                        slot = slot->Next;
                    }

                    strncpy_s (slot->IpAddress.String, adapters[i].addresses[a], _TRUNCATE);
                }
            }
        }

        // Returns null for an empty list, which is how the "without adapter information" case
        // passes no adapters.
        const IP_ADAPTER_INFO* get() const { return entries.empty() ? nullptr : entries.data(); }

    private:
        std::vector<IP_ADAPTER_INFO> entries;
        std::deque<IP_ADDR_STRING> extra;   // stays where it is while it grows
    };

    // Turns the targets into dotted text, so a mismatch prints readable addresses.
    std::vector<juce::String> sweptTargets (const Platform::InterfaceTable& table)
    {
        std::vector<juce::String> texts;

        for (const auto target : KSW::Discovery::sweepTargets (table))
            texts.push_back (Platform::formatIpv4 (target));

        return texts;
    }

    //==========================================================================
    struct JoinCase
    {
        const char* what;
        std::vector<AddressTable::Row> rows;
        std::vector<AdapterList::Adapter> adapters;
        std::vector<juce::String> expectedNames;
        std::vector<juce::String> expectedTargets;
    };

    std::ostream& operator<< (std::ostream& out, const JoinCase& c) { return out << c.what; }

    class AddressAdapterJoin : public ::testing::TestWithParam<JoinCase> {};

    TEST_P (AddressAdapterJoin, ListsTheRowsAnAdapterHoldsAndSweepsTheirNetworks)
    {
        const auto& c = GetParam();
        const AddressTable addresses (c.rows);
        const AdapterList adapters (c.adapters);

        const auto table = Platform::IpHelper::interfacesFromTables (addresses.get(), adapters.get());

        std::vector<juce::String> names;

        for (const auto& entry : table)
            names.push_back (entry.name);

        EXPECT_EQ (names, c.expectedNames);
        EXPECT_EQ (sweptTargets (table), c.expectedTargets);
    }

    const JoinCase joinCases[] = {
        { "a broadcast field sweeps the network's broadcast address",
          { { "192.168.1.20", "255.255.255.0", 1 } },
          { { "{lan}", { "192.168.1.20" } } },
          { "{lan}" }, { "192.168.1.255" } },
        { "a zero broadcast field sweeps the network address",
          { { "192.168.1.20", "255.255.255.0", 0 } },
          { { "{lan}", { "192.168.1.20" } } },
          { "{lan}" }, { "192.168.1.0" } },
        { "a row that no adapter holds is left out",
          { { "10.0.0.5", "255.0.0.0" }, { "192.168.1.20", "255.255.255.0" } },
          { { "{lan}", { "192.168.1.20" } } },
          { "{lan}" }, { "192.168.1.255" } },
        { "a second address of an adapter is found too",
          { { "172.16.4.9", "255.255.0.0" } },
          { { "{lan}", { "192.168.1.20", "172.16.4.9" } } },
          { "{lan}" }, { "172.16.255.255" } },
        { "the first adapter in list order describes the row",
          { { "192.168.1.20", "255.255.255.0" } },
          { { "{first}", { "192.168.1.20" } }, { "{second}", { "192.168.1.20" } } },
          { "{first}" }, { "192.168.1.255" } },
        { "two rows in one network are both swept, in table order",
          { { "192.168.1.20", "255.255.255.0" }, { "10.1.2.3", "255.255.0.0" }, { "192.168.1.21", "255.255.255.0" } },
          { { "{a}", { "192.168.1.20", "192.168.1.21" } }, { "{b}", { "10.1.2.3" } } },
          { "{a}", "{b}", "{a}" }, { "192.168.1.255", "10.1.255.255", "192.168.1.255" } },
        { "a dial-up link is listed but never swept",
          { { "10.64.0.2", "255.255.255.255" } },
          { { "{ppp}", { "10.64.0.2" }, MIB_IF_TYPE_PPP } },
          { "{ppp}" }, {} },
        { "a disconnected address is listed but never swept",
          { { "192.168.1.20", "255.255.255.0", 1, MIB_IPADDR_PRIMARY | MIB_IPADDR_DISCONNECTED } },
          { { "{lan}", { "192.168.1.20" } } },
          { "{lan}" }, {} },
        { "loopback is listed but never swept",
          { { "127.0.0.1", "255.0.0.0" } },
          { { "{lo}", { "127.0.0.1" }, MIB_IF_TYPE_LOOPBACK } },
          { "{lo}" }, {} },
        { "without adapter information no row counts",
          { { "192.168.1.20", "255.255.255.0" } },
          {},
          {}, {} },
    };

    INSTANTIATE_TEST_SUITE_P (Cases, AddressAdapterJoin, ::testing::ValuesIn (joinCases));

    TEST (AddressAdapterJoin, RowFieldsComeFromTheAddressTableInHostOrder)
    {
        const AddressTable addresses ({ { "192.168.7.20", "255.255.252.0", 1 } });
        const AdapterList adapters (std::vector<AdapterList::Adapter> { { "{lan}", { "192.168.7.20" } } });

        const auto table = Platform::IpHelper::interfacesFromTables (addresses.get(), adapters.get());

        ASSERT_EQ (table.size(), 1u);
        EXPECT_EQ (table[0].address, ip ("192.168.7.20"));
        EXPECT_EQ (table[0].netmask, ip ("255.255.252.0"));
        EXPECT_EQ (table[0].broadcast, ip ("192.168.7.255"));
        EXPECT_FALSE (table[0].broadcastFromSystem);
        EXPECT_TRUE (table[0].canBroadcast());
    }

    TEST (AddressAdapterJoin, NoAddressTableListsNothing)
    {
        const AdapterList adapters (std::vector<AdapterList::Adapter> { { "{lan}", { "192.168.1.20" } } });
        EXPECT_TRUE (Platform::IpHelper::interfacesFromTables (nullptr, adapters.get()).empty());
    }

    //==========================================================================
    struct AdapterTextCase
    {
        const char* text;
        const char* expected;
    };

    class AdapterAddressText : public ::testing::TestWithParam<AdapterTextCase> {};

    // Each octet keeps only its low eight bits, so 256 reads as 0. Octets past the fourth are
    // ignored, and empty text gives 0.0.0.0.
    TEST_P (AdapterAddressText, IsReadOctetByOctetKeepingTheLowEightBits)
    {
        const auto& c = GetParam();
        EXPECT_EQ (Platform::formatIpv4 (Platform::IpHelper::addressFromAdapterText (c.text)), juce::String (c.expected));
    }

    INSTANTIATE_TEST_SUITE_P (Cases, AdapterAddressText, ::testing::Values (
        AdapterTextCase { "192.168.1.20", "192.168.1.20" },
        AdapterTextCase { "0.0.0.0", "0.0.0.0" },
        AdapterTextCase { "256.1.2.3", "0.1.2.3" },
        AdapterTextCase { "10.0.0.1.99", "10.0.0.1" },
        AdapterTextCase { "", "0.0.0.0" }));

    //==========================================================================
    // A table call that answers from a script: each entry is the answer and
    // the size it reports.
    class ScriptedTableCall
    {
    public:
        struct Answer
        {
            ULONG code;
            ULONG size;
        };

        explicit ScriptedTableCall (std::vector<Answer> script) : answers (std::move (script)) {}

        Platform::IpHelper::TableCall call()
        {
            // The lambda captures this, so the ScriptedTableCall must outlive every use of the
            // returned call.
            return [this] (void* buffer, ULONG* size) -> ULONG
            {
                buffersSeen.push_back (buffer);
                sizesSeen.push_back (*size);

                // Once the script runs out, its last answer repeats, so a one-entry script answers
                // every call the same way.
                const auto answer = answers.at (std::min (calls++, answers.size() - 1));

                // Marks the first byte on success, so a test can tell that the buffer
                // readGrowingTable returns is the one the call filled.
                if (answer.code == NO_ERROR && buffer != nullptr)
                    static_cast<unsigned char*> (buffer)[0] = 0x5a;

                *size = answer.size;
                return answer.code;
            };
        }

        size_t calls = 0;
        std::vector<void*> buffersSeen;
        std::vector<ULONG> sizesSeen;

    private:
        std::vector<Answer> answers;
    };

    // The first call probes with no buffer and a size of 0, and the second passes a buffer of
    // exactly the reported 200 bytes.
    TEST (GrowingTable, FirstCallHasNoBufferThenTheSizeAskedFor)
    {
        ScriptedTableCall table ({ { ERROR_INSUFFICIENT_BUFFER, 200 }, { NO_ERROR, 200 } });
        const auto read = Platform::IpHelper::readGrowingTable (table.call(), ERROR_INSUFFICIENT_BUFFER);

        ASSERT_TRUE (read.has_value());
        EXPECT_EQ (*read->as<unsigned char>(), 0x5a);
        ASSERT_EQ (table.calls, 2u);
        EXPECT_EQ (table.buffersSeen[0], nullptr);
        EXPECT_EQ (table.sizesSeen[0], 0u);
        EXPECT_NE (table.buffersSeen[1], nullptr);
        EXPECT_EQ (table.sizesSeen[1], 200u);
    }

    // Each call is given the size the previous answer reported, so the sizes seen run 0, 100, 300,
    // 700, 900, and success on the fifth call still counts.
    TEST (GrowingTable, ATableThatKeepsGrowingIsReadAgainUpToFiveCalls)
    {
        ScriptedTableCall table ({ { ERROR_BUFFER_OVERFLOW, 100 }, { ERROR_BUFFER_OVERFLOW, 300 },
                                   { ERROR_BUFFER_OVERFLOW, 700 }, { ERROR_BUFFER_OVERFLOW, 900 }, { NO_ERROR, 900 } });
        const auto read = Platform::IpHelper::readGrowingTable (table.call(), ERROR_BUFFER_OVERFLOW);

        EXPECT_TRUE (read.has_value());
        EXPECT_EQ (table.calls, 5u);
        EXPECT_EQ (table.sizesSeen, (std::vector<ULONG> { 0, 100, 300, 700, 900 }));
    }

    // The same too-small answer repeats, so reading gives up after maxTableCalls calls.
    TEST (GrowingTable, StillTooSmallAfterFiveCallsIsUnreadable)
    {
        ScriptedTableCall table ({ { ERROR_INSUFFICIENT_BUFFER, 64 } });
        EXPECT_FALSE (Platform::IpHelper::readGrowingTable (table.call(), ERROR_INSUFFICIENT_BUFFER).has_value());
        EXPECT_EQ (table.calls, (size_t) Platform::IpHelper::maxTableCalls);
    }

    // Only the code passed as "too small" is retried. ERROR_BUFFER_OVERFLOW ends the reading after
    // one call here, because the code passed is ERROR_INSUFFICIENT_BUFFER.
    TEST (GrowingTable, AnyOtherAnswerEndsTheReading)
    {
        for (const ULONG code : { (ULONG) ERROR_NO_DATA, (ULONG) ERROR_NOT_SUPPORTED, (ULONG) ERROR_BUFFER_OVERFLOW })
        {
            ScriptedTableCall table ({ { code, 64 } });
            EXPECT_FALSE (Platform::IpHelper::readGrowingTable (table.call(), ERROR_INSUFFICIENT_BUFFER).has_value()) << code;
            EXPECT_EQ (table.calls, 1u) << code;
        }
    }

    TEST (GrowingTable, ASuccessThatLeavesNoTableIsUnreadable)
    {
        // Success that reports a size of 0 leaves no table, so no value is returned.
        ScriptedTableCall table ({ { NO_ERROR, 0 } });
        EXPECT_FALSE (Platform::IpHelper::readGrowingTable (table.call(), ERROR_INSUFFICIENT_BUFFER).has_value());
    }

    TEST (SystemInterfaceList, InsideThePrivateNetworkNothingIsSwept)
    {
        // This reads the real machine's tables, and the test expects a readable table in which no
        // interface is sweepable.
        const auto table = Platform::InterfaceLister::system().listIpv4Interfaces();

        ASSERT_TRUE (table.has_value());
        EXPECT_TRUE (sweptTargets (*table).empty());
    }
} // namespace
