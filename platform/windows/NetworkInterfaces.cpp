/*
 * Provides the process-wide interface lister on Windows: it reads the address table and then the
 * adapter list through readGrowingTable, each with the too-small code its own call answers, and
 * combines both with interfacesFromTables.
 */
#include "platform/windows/IpHelperTables.h"

namespace Platform
{
    namespace
    {
        class SystemInterfaceLister final : public InterfaceLister
        {
        public:
            std::optional<InterfaceTable> listIpv4Interfaces() const override
            {
                const auto addresses = IpHelper::readGrowingTable ([] (void* buffer, ULONG* size)
                {
                    return GetIpAddrTable (static_cast<PMIB_IPADDRTABLE> (buffer), size, FALSE);
                }, ERROR_INSUFFICIENT_BUFFER);

                // An unreadable address table makes the whole list unknown, kept apart from an
                // empty list.
                if (! addresses.has_value())
                    return std::nullopt;

                // Without the adapter list no row can be placed: the list is
                // then read as empty, not as unreadable.
                const auto adapters = IpHelper::readGrowingTable ([] (void* buffer, ULONG* size)
                {
                    return GetAdaptersInfo (static_cast<PIP_ADAPTER_INFO> (buffer), size);
                }, ERROR_BUFFER_OVERFLOW);

                return IpHelper::interfacesFromTables (addresses->as<MIB_IPADDRTABLE>(),
                                                       adapters.has_value() ? adapters->as<IP_ADAPTER_INFO>() : nullptr);
            }
        };
    } // namespace

    InterfaceLister& InterfaceLister::system() noexcept
    {
        // A function-local static, created on first use and shared by every caller.
        static SystemInterfaceLister lister;
        return lister;
    }
} // namespace Platform
