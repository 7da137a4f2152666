/*
 * Turns the IP helper's IPv4 address table and adapter list into interface entries.
 * readGrowingTable fetches one table by retrying at the size each call asks for, keeping it in
 * max_align_t storage so its rows are aligned; interfacesFromTables then walks the address rows
 * and, for each, searches the adapter list for an adapter whose address text matches, taking the
 * name and link type from it.
 */
#include "platform/windows/IpHelperTables.h"

namespace Platform::IpHelper
{
    // Rounds up to whole elements: 100 bytes with an element size of 16 gives 7 elements, 112
    // bytes.
    TableBuffer::TableBuffer (std::size_t bytes)
        : storage ((bytes + sizeof (std::max_align_t) - 1) / sizeof (std::max_align_t))
    {
    }

    std::optional<TableBuffer> readGrowingTable (const TableCall& call, ULONG tooSmallCode)
    {
        TableBuffer buffer;
        ULONG size = 0;

        for (int calls = 0; calls < maxTableCalls; ++calls)
        {
            const auto answer = call (buffer.data(), &size);

            // A success while the buffer is still the empty one from the first call leaves no
            // table to read.
            if (answer == NO_ERROR)
                return buffer.data() != nullptr ? std::optional<TableBuffer> (std::move (buffer)) : std::nullopt;

            if (answer != tooSmallCode || size == 0)
                return std::nullopt;

            // Each retry allocates afresh at the size the last call asked for, releasing the
            // previous buffer.
            buffer = TableBuffer (size);
        }

        return std::nullopt;
    }

    juce::uint32 addressFromAdapterText (const char* text) noexcept
    {
        juce::uint32 address = 0;

        if (text == nullptr)
            return address;

        int octets = 0;
        const char* p = text;

        while (octets < 4 && *p != '\0')
        {
            juce::uint32 value = 0;

            while (*p >= '0' && *p <= '9')
                value = value * 10 + (juce::uint32) (*p++ - '0');

            // Masking keeps only the low byte of each number, so an octet written as 300 is taken
            // as 44.
            address = (address << 8) | (value & 0xffu);
            ++octets;

            if (*p != '.')
                break;

            ++p;
        }

        return address;
    }

    namespace
    {
        const IP_ADAPTER_INFO* adapterHolding (juce::uint32 address, const IP_ADAPTER_INFO* adapters) noexcept
        {
            for (auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next)
                for (auto* entry = &adapter->IpAddressList; entry != nullptr; entry = entry->Next)
                    if (addressFromAdapterText (entry->IpAddress.String) == address)
                        return adapter;

            return nullptr;
        }
    } // namespace

    InterfaceTable interfacesFromTables (const MIB_IPADDRTABLE* addresses, const IP_ADAPTER_INFO* adapters)
    {
        InterfaceTable table;

        if (addresses == nullptr)
            return table;

        for (DWORD i = 0; i < addresses->dwNumEntries; ++i)
        {
            const auto& row = addresses->table[i];
            // The table holds addresses in network byte order; ntohl makes them comparable with
            // the values read from the adapter text.
            const auto address = (juce::uint32) ntohl (row.dwAddr);
            const auto* adapter = adapterHolding (address, adapters);

            if (adapter == nullptr)
                continue;

            NetworkInterface entry;
            entry.name = juce::String (juce::CharPointer_ASCII (adapter->AdapterName));
            entry.address = address;
            entry.netmask = (juce::uint32) ntohl (row.dwMask);
            entry.isUp = (row.wType & (MIB_IPADDR_DISCONNECTED | MIB_IPADDR_DELETED)) == 0;
            entry.isLoopback = adapter->Type == MIB_IF_TYPE_LOOPBACK || (address >> 24) == 127;

            // A dial-up or tunnel link has no broadcast domain and its far
            // end is not in these tables.
            entry.isPointToPoint = adapter->Type == MIB_IF_TYPE_PPP;

            if (! entry.isPointToPoint && row.dwBCastAddr != 0)
                entry.broadcast = (address & entry.netmask) | ~entry.netmask;

            table.push_back (std::move (entry));
        }

        return table;
    }
} // namespace Platform::IpHelper
