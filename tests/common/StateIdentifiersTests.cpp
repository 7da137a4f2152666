/*
 * Pins the exact stored text of each StateIdentifiers constant, because these texts become
 * ValueTree property and type names and XML element and attribute names. The vocabulary table
 * pairs each of the 64 constants with the text its toString must give. One test checks every text
 * and that no two collide; one checks that an Identifier reached from another translation unit is
 * a different object yet equal, and sets the same property. A last test checks the single-line XML
 * of a small nested tree.
 */
#include <gtest/gtest.h>

#include "plugin/core/CoreIdentifiers.h"

#include <juce_data_structures/juce_data_structures.h>

#include <set>

namespace StateIdentifiersOtherUnit
{
    // Defined in the other translation unit; returning references lets the test compare addresses
    // as well as values.
    const juce::Identifier& deviceIpHere();
    const juce::Identifier& twentyTwoHere();
}

namespace
{
    namespace ids = StateIdentifiers;

    // One table row: position serves only as the trace label naming the failing row, and
    // storedText is the exact text toString must return.
    struct NamedIdentifier
    {
        int position;
        const juce::Identifier* identifier;
        const char* storedText;
    };

    // The stored names, in the order the vocabulary declares them.
    const NamedIdentifier vocabulary[] = {
        {  1, &ids::PORT, "PORT" },
        {  2, &ids::METER_IMAGE_INDEX, "METER_IMAGE_INDEX" },
        {  3, &ids::NUM_METER_IMAGES, "NUM_METER_IMAGES" },
        {  4, &ids::KNOB_RESOLUTION, "KNOB_RESOLUTION" },
        {  5, &ids::BRIGHTNESS_SCREEN_LED, "BRIGHTNESS_SCREEN_LED" },
        {  6, &ids::BALANCE, "BALANCE" },
        {  7, &ids::LIMIT_FPS, "LIMIT_FPS" },
        {  8, &ids::PLUGIN_SIZE, "PLUGIN_SIZE" },
        {  9, &ids::DUAL_MONO, "DUAL_MONO" },
        { 10, &ids::PROTOOLS_IGNORE, "PROTOOLS_IGNORE" },
        { 11, &ids::TCP_QUIT, "TCP_QUIT" },
        { 12, &ids::TCP_EXIT, "TCP_EXIT" },
        { 13, &ids::SLAVE_CONNECTED_IP, "SLAVE_CONNECTED_IP" },
        { 14, &ids::BROADCAST, "BROADCAST" },
        { 15, &ids::BROADCAST_DOWN, "BROADCAST_DOWN" },
        { 16, &ids::DEVICE_NAME, "DEVICE_NAME" },
        { 17, &ids::DEVICE_FINDER, "DEVICE_FINDER" },
        { 18, &ids::DEVICE_PORT, "DEVICE_PORT" },
        { 19, &ids::DEVICE_IP, "DEVICE_IP" },
        { 20, &ids::DEVICE_IP_LIST, "DEVICE_IP_LIST" },
        { 21, &ids::DEVICE_COUNT, "DEVICE_COUNT" },
        { 22, &ids::DEVICE_CHECKER, "DEVICE_CHECKER" },
        { 23, &ids::DEVICE_FINDER_RESULT, "DEVICE_FINDER_RESULT" },
        { 24, &ids::DEVICE_FINDER_SEARCHING, "DEVICE_FINDER_SEARCHING" },
        { 25, &ids::DEVICE_KSW_TYPE, "DEVICE_KSW_TYPE" },
        { 26, &ids::DNAME_ARRAY, "DNAME_ARRAY" },
        { 27, &ids::DNAME_ITEM, "DNAME_ITEM" },
        { 28, &ids::CONNECTION, "CONNECTION" },
        { 29, &ids::EXIT_LOAD_AND_SAFE, "EXIT_LOAD_AND_SAFE" },
        { 30, &ids::SERVER, "SERVER" },
        { 31, &ids::SLAVE_INDEX, "SLAVE_INDEX" },
        { 32, &ids::IMAGE_PATH, "IMAGE_PATH" },
        { 33, &ids::APPDATA_PATH, "APPDATA_PATH" },
        { 34, &ids::IP_LOADED, "IP_LOADED" },
        { 35, &ids::KONNEKTOR_SKALE, "KONNEKTOR_SKALE" },
        { 36, &ids::IMAGE_LEVEL, "IMAGE_LEVEL" },
        { 37, &ids::IMAGE_STATE, "IMAGE_STATE" },
        { 38, &ids::PLUGIN_HEIGHT, "PLUGIN_HEIGHT" },
        { 39, &ids::PLUGIN_WIDTH, "PLUGIN_WIDTH" },
        { 40, &ids::BACKGROUND_COLOUR, "BACKGROUND_COLOUR" },
        { 41, &ids::FRAME_COLOUR, "FRAME_COLOUR" },
        { 42, &ids::SERIAL, "SERIAL" },
        { 43, &ids::SERIAL_ARRAY, "SERIAL_ARRAY" },
        { 44, &ids::SERIAL_ARRAY_ITEM, "SERIAL_ARRAY_ITEM" },
        { 45, &ids::SERIAL_ALERT_WRONG_SERIAL, "SERIAL_ALERT_WRONG_SERIAL" },
        { 46, &ids::TOGGLE_KONNEKTOR_SKALE, "TOGGLE_KONNEKTOR_SKALE" },
        { 47, &ids::KNOB_SOLUTION_TOGGLE, "KNOB_SOLUTION_TOGGLE" },
        { 48, &ids::IN_SEND_SEQUENCE, "IN_SEND_SEQUENCE" },
        { 49, &ids::SEARCHING_DEVICE_NUMBER, "SEARCHING_DEVICE_NUMBER" },
        { 50, &ids::PLUGIN_COUNT, "PLUGIN_COUNT" },
        { 51, &ids::BYPASS, "BYPASS" },
        { 52, &ids::AUTOGAIN, "AUTOGAIN" },
        { 53, &ids::MANUAL_OVERRIDE, "MANUAL_OVERRIDE" },
        { 54, &ids::INITIALIZED, "INITIALIZED" },
        { 55, &ids::COMP, "COMP" },
        { 56, &ids::TWENTY_TWO, "22" },
        { 57, &ids::PLUGIN_INIT, "PLUGIN_INIT" },
        { 58, &ids::MOUSE_DRAG, "MOUSE_DRAG" },
        { 59, &ids::UDP_CONNECTED, "UDP_CONNECTED" },
        { 60, &ids::UDP_JSON_DATA, "UDP_JSON_DATA" },
        { 61, &ids::UDP_CONNECTION_REASON, "UDP_CONNECTION_REASON" },
        { 62, &ids::UDP_JSON_DATA_KNOBS, "UDP_JSON_DATA_KNOBS" },
        { 63, &ids::UDP_JSON_DATA_COMP, "UDP_JSON_DATA_COMP" },
        { 64, &ids::HTTP_PORT, "HTTP_PORT" },
    };

    TEST (StateIdentifiers, EveryNameIsStoredByteForByte)
    {
        // Pins the table at 64 rows, so a dropped row fails here instead of silently checking
        // less.
        ASSERT_EQ (std::size (vocabulary), 64u);

        // set::insert reports false in .second when the text is already present, which flags two
        // constants sharing one stored name.
        std::set<juce::String> seen;

        for (const auto& entry : vocabulary)
        {
            SCOPED_TRACE (entry.position);
            EXPECT_EQ (entry.identifier->toString(), juce::String (entry.storedText));
            EXPECT_TRUE (seen.insert (entry.identifier->toString()).second) << "duplicate name";
        }

        // TWENTY_TWO stores the two-character text "22" rather than its spelled-out name.
        EXPECT_EQ (ids::TWENTY_TWO.toString().length(), 2);
        // ARBITRATION_REASON sits outside the table, so it is checked separately and must not
        // match any of the 64 table texts.
        EXPECT_EQ (ids::ARBITRATION_REASON.toString(), juce::String ("ARBITRATION_REASON"));
        EXPECT_EQ (seen.count ("ARBITRATION_REASON"), 0u);
    }

    TEST (StateIdentifiers, CopiesFromAnotherSourceFileAddressTheSameProperty)
    {
        const auto& otherDeviceIp = StateIdentifiersOtherUnit::deviceIpHere();
        // Different addresses show each unit has its own object; Identifier equality goes by name,
        // so both still refer to one property.
        EXPECT_NE (&otherDeviceIp, &ids::DEVICE_IP);
        EXPECT_EQ (otherDeviceIp, ids::DEVICE_IP);
        EXPECT_EQ (StateIdentifiersOtherUnit::twentyTwoHere(), ids::TWENTY_TWO);

        juce::ValueTree tree ("HLV");
        // Written through the other unit's copy and read through this one's, proving property
        // lookup goes by name, not by object.
        tree.setProperty (otherDeviceIp, "10.0.0.7", nullptr);
        EXPECT_EQ (tree[ids::DEVICE_IP].toString(), juce::String ("10.0.0.7"));
    }

    TEST (StateIdentifiers, XmlOfTheTreeUsesTheNamesAsElementsAndAttributes)
    {
        juce::ValueTree root ("HLV");
        // Identifiers serve as tree types as well as property names: DEVICE_IP is here both an
        // element and an attribute on it.
        juce::ValueTree list (ids::DEVICE_IP_LIST);
        juce::ValueTree unit (ids::DEVICE_IP);
        unit.setProperty (ids::DEVICE_IP, "127.0.0.2", nullptr);
        unit.setProperty (ids::SERIAL, "HLV-0042", nullptr);
        list.appendChild (unit, nullptr);
        root.appendChild (list, nullptr);

        const auto xml = root.toXmlString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
        // Single-line, header-less output lets the whole XML be compared as one string; children
        // nest as elements and properties become attributes in the order they were set.
        EXPECT_EQ (xml, juce::String ("<HLV><DEVICE_IP_LIST><DEVICE_IP DEVICE_IP=\"127.0.0.2\" SERIAL=\"HLV-0042\"/></DEVICE_IP_LIST></HLV>"));
    }
} // namespace
