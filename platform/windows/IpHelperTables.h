#pragma once

// The reading of the IP helper's two tables (the IPv4 address table and the
// adapter list), kept apart from the calls that fetch them so that tests can
// hand in tables and call results of their own.

#include <winsock2.h>
#include <iphlpapi.h>

#include "platform/NetworkInterfaces.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace Platform::IpHelper
{
    // A table as the IP helper fills it, in memory aligned for its rows.
    class TableBuffer
    {
    public:
        TableBuffer() = default;
        explicit TableBuffer (std::size_t bytes);

        void* data() noexcept { return storage.empty() ? nullptr : storage.data(); }

        template <typename Table>
        const Table* as() const noexcept
        {
            return storage.empty() ? nullptr : reinterpret_cast<const Table*> (storage.data());
        }

    private:
        std::vector<std::max_align_t> storage;
    };

    // One fetch: fills `buffer` (null on the first call) of `*size` bytes,
    // or answers the too-small code and sets `*size` to what it needs.
    using TableCall = std::function<ULONG (void* buffer, ULONG* size)>;

    // The tables change between calls (an adapter comes up), so a size that
    // was enough may no longer be: a few calls are tried, never more.
    constexpr int maxTableCalls = 5;

    // Calls `call` with no buffer and a size of 0, then again with a buffer
    // of the size it asks for while it answers `tooSmallCode`, at most
    // maxTableCalls calls in all. The filled table on success; nullopt on any
    // other answer, on a success that leaves no table, and when the last call
    // still finds the buffer too small (its unfilled buffer is never read).
    std::optional<TableBuffer> readGrowingTable (const TableCall& call, ULONG tooSmallCode);

    // The address as a 32-bit value in host byte order, from an adapter's
    // dotted address text: each octet's decimal number with only its low 8
    // bits kept, at most four octets, most significant first.
    juce::uint32 addressFromAdapterText (const char* text) noexcept;

    // The entries of the address table, in its order. A row counts only when
    // an adapter of the list holds its address (the first such adapter in
    // list order describes it); without adapter information (null) no row
    // counts. The broadcast field of a row tells whether the network has
    // broadcast: then `broadcast` is address | ~mask, otherwise 0.
    InterfaceTable interfacesFromTables (const MIB_IPADDRTABLE* addresses, const IP_ADAPTER_INFO* adapters);
} // namespace Platform::IpHelper
