/*
 * Checks the editor's embedded pictures and display font. For each picture, a small PNG or JPEG
 * header reader parses the bytes to confirm the encoding, size and bit depth. The picture is then
 * decoded through EditorAssets to confirm the image size and JUCE pixel format. The resourceCases
 * table drives that check, and each case's Encoding picks the reader. A separate test measures the
 * knob filmstrip's pointer angle in chosen frames from the centroid of bright pixels and saves
 * those frames as snapshots, and the font test checks the typeface name and that it has a drawable
 * em dash.
 */
#include <gtest/gtest.h>

#include "plugin/editor/EditorAssets.h"
#include "tests/editor/EditorTestSupport.h"

#include <cmath>
#include <functional>
#include <optional>

namespace
{
    // The picture's storage as the table states it. baselineJpeg selects the JPEG reader, and
    // every other value selects the PNG reader.
    enum class Encoding
    {
        palettePngWithTransparency,
        opaquePalettePng,
        rgbaPng,
        rgbPng,
        baselineJpeg
    };

    // What the file itself says about its pixels, read from its headers.
    struct Header
    {
        // Set only once the reader reaches IEND in a PNG or a start-of-frame segment in a JPEG.
        // The other fields mean something only when it is true.
        bool ok = false;
        int width = 0, height = 0;
        int bitDepth = 0;
        // Stays -1 until an IHDR chunk is read, so a PNG without one never matches a colour-type
        // expectation.
        int pngColourType = -1;
        bool hasTransparencyChunk = false;
        bool isJfif = false;
        // The start-of-frame marker byte that was found, for example 0xc0 for baseline. It stays 0
        // if none was found.
        int jpegFrameMarker = 0;
        int jpegComponents = 0;
    };

    // Reads four bytes most significant first, the order PNG lengths and dimensions use. For
    // example, bytes 00 00 01 2c give 300.
    std::uint32_t bigEndian32 (const juce::uint8* p)
    {
        return ((std::uint32_t) p[0] << 24) | ((std::uint32_t) p[1] << 16) | ((std::uint32_t) p[2] << 8) | p[3];
    }

    int bigEndian16 (const juce::uint8* p)
    {
        return (p[0] << 8) | p[1];
    }

    // Walks the chunk list after the signature. Each chunk is 4 length bytes, 4 type bytes, the
    // body and a 4-byte CRC, hence the step of 12 + length. IHDR gives the size, bit depth and
    // colour type, any tRNS marks transparency, and IEND ends the walk as a success. The result
    // has ok false if the signature differs, a chunk runs past size, or IEND never comes.
    Header readPngHeader (const juce::uint8* data, int size)
    {
        static const juce::uint8 signature[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
        Header header;

        // 33 bytes is the signature plus one complete IHDR chunk (12 bytes of framing and a
        // 13-byte body), the least needed before the IHDR fields can be read.
        if (size < 33 || std::memcmp (data, signature, sizeof (signature)) != 0)
            return header;

        for (int offset = 8; offset + 12 <= size;)
        {
            const auto length = (int) bigEndian32 (data + offset);
            const juce::String type ((const char*) data + offset + 4, 4);
            const auto* body = data + offset + 8;

            // A length above 2^31-1 turns negative in the int cast. Either way, a chunk that would
            // end past the buffer stops the walk with ok false.
            if (length < 0 || offset + 12 + length > size)
                return header;

            if (type == "IHDR")
            {
                header.width = (int) bigEndian32 (body);
                header.height = (int) bigEndian32 (body + 4);
                header.bitDepth = body[8];
                header.pngColourType = body[9];
            }
            else if (type == "tRNS")
            {
                header.hasTransparencyChunk = true;
            }
            else if (type == "IEND")
            {
                header.ok = true;
                break;
            }

            offset += 12 + length;
        }

        return header;
    }

    // Walks the JPEG segments after the FF D8 start-of-image marker. Each segment is FF, a marker
    // byte and a big-endian length that counts its own two bytes, so the next one starts at offset
    // + 2 + length. A JFIF APP0 segment sets isJfif, and the first start-of-frame segment fills
    // the size, precision and component count and ends the walk with ok true. A byte other than FF
    // where a marker belongs stops the walk with ok false.
    Header readJpegHeader (const juce::uint8* data, int size)
    {
        Header header;

        if (size < 4 || data[0] != 0xff || data[1] != 0xd8)
            return header;

        for (int offset = 2; offset + 4 <= size;)
        {
            if (data[offset] != 0xff)
                return header;

            const int marker = data[offset + 1];
            const int length = bigEndian16 (data + offset + 2);
            const auto* body = data + offset + 4;

            if (marker == 0xe0 && length >= 7 && std::memcmp (body, "JFIF\0", 5) == 0)
                header.isJfif = true;

            // Start-of-frame markers: C0 baseline, C1 extended, C2 progressive, ...
            if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc)
            {
                header.jpegFrameMarker = marker;
                // The frame body holds the sample precision, then height, width and the component
                // count, so a colour baseline picture gives bitDepth 8 and jpegComponents 3.
                header.bitDepth = body[0];
                header.height = bigEndian16 (body + 1);
                header.width = bigEndian16 (body + 3);
                header.jpegComponents = body[5];
                header.ok = true;
                break;
            }

            offset += 2 + length;
        }

        return header;
    }

    // One row of the picture table. resource returns the embedded bytes, width and height are
    // checked against both the header and the decoded image, and decodedFormat is the JUCE format
    // decoding must give. The table pairs transparent PNGs with ARGB, and opaque PNGs and JPEGs
    // with RGB.
    struct ResourceCase
    {
        const char* name;
        std::function<EditorAssets::Resource()> resource;
        Encoding encoding;
        int width, height;
        juce::Image::PixelFormat decodedFormat;
    };

    const ResourceCase resourceCases[] = {
        { "knob filmstrip",    EditorAssets::knobFilmstrip,   Encoding::palettePngWithTransparency, 250, 45000, juce::Image::ARGB },
        { "Bypass face lit",   EditorAssets::bypassLit,       Encoding::palettePngWithTransparency, 236, 236,   juce::Image::ARGB },
        { "Bypass face unlit", EditorAssets::bypassUnlit,     Encoding::palettePngWithTransparency, 236, 236,   juce::Image::ARGB },
        { "menu icon",         EditorAssets::menuIcon,        Encoding::rgbaPng,                    52,  52,    juce::Image::ARGB },
        { "menu icon pressed", EditorAssets::menuIconPressed, Encoding::rgbaPng,                    52,  52,    juce::Image::ARGB },
        { "green background",  EditorAssets::greenBackground, Encoding::baselineJpeg,               5705, 1042, juce::Image::RGB },
        { "blue background",   EditorAssets::blueBackground,  Encoding::baselineJpeg,               5705, 1042, juce::Image::RGB },
        { "display picture",   EditorAssets::displayPicture,  Encoding::opaquePalettePng,           800, 480,   juce::Image::RGB },
        { "logo",              EditorAssets::logo,            Encoding::rgbPng,                     1200, 300,  juce::Image::RGB },
    };

    TEST (EditorAssets, EveryPictureHasItsEncodingSizeAndDecodedFormat)
    {
        // PNG colour type codes as stored in IHDR: 3 is palette, 2 is truecolour, 6 is truecolour
        // with alpha.
        constexpr int pngPalette = 3, pngRgb = 2, pngRgba = 6;

        for (const auto& c : resourceCases)
        {
            SCOPED_TRACE (c.name);

            const auto resource = c.resource();
            ASSERT_NE (resource.data, nullptr);
            ASSERT_GT (resource.size, 0);

            const auto* bytes = static_cast<const juce::uint8*> (resource.data);
            // The reader follows the expected encoding, so a JPEG case whose bytes are really a
            // PNG fails at header.ok instead of reading the wrong fields.
            const auto header = c.encoding == Encoding::baselineJpeg ? readJpegHeader (bytes, resource.size)
                                                                      : readPngHeader (bytes, resource.size);
            ASSERT_TRUE (header.ok);
            EXPECT_EQ (header.width, c.width);
            EXPECT_EQ (header.height, c.height);
            // Every picture, palette or not, is expected at eight bits per sample.
            EXPECT_EQ (header.bitDepth, 8);

            switch (c.encoding)
            {
                case Encoding::palettePngWithTransparency:
                    EXPECT_EQ (header.pngColourType, pngPalette);
                    EXPECT_TRUE (header.hasTransparencyChunk);
                    break;
                case Encoding::opaquePalettePng:
                    EXPECT_EQ (header.pngColourType, pngPalette);
                    EXPECT_FALSE (header.hasTransparencyChunk);
                    break;
                // For RGBA only the colour type is checked; no tRNS expectation is made, since
                // alpha is carried in the pixels.
                case Encoding::rgbaPng:
                    EXPECT_EQ (header.pngColourType, pngRgba);
                    break;
                case Encoding::rgbPng:
                    EXPECT_EQ (header.pngColourType, pngRgb);
                    EXPECT_FALSE (header.hasTransparencyChunk);
                    break;
                case Encoding::baselineJpeg:
                    EXPECT_TRUE (header.isJfif);
                    EXPECT_EQ (header.jpegFrameMarker, 0xc0);
                    EXPECT_EQ (header.jpegComponents, 3);
                    break;
            }

            const auto decoded = EditorAssets::decodeUncached (resource);
            ASSERT_TRUE (decoded.isValid());
            EXPECT_EQ (decoded.getWidth(), c.width);
            EXPECT_EQ (decoded.getHeight(), c.height);
            EXPECT_EQ (decoded.getFormat(), c.decodedFormat);
        }
    }

    TEST (EditorAssets, DisplayTypefaceIsDejaVuSansMonoWithTheDash)
    {
        const auto typeface = EditorAssets::createDisplayTypeface();
        ASSERT_NE (typeface, nullptr);
        EXPECT_EQ (typeface->getName(), "DejaVu Sans Mono");

        // The address label shows an em dash when no unit is bound.
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        // U+2014 is the em dash. A single glyph with an index above 0 means the font maps it,
        // rather than leaving it at glyph 0.
        typeface->getGlyphPositions (juce::String::charToString ((juce::juce_wchar) 0x2014), glyphs, offsets);
        ASSERT_EQ (glyphs.size(), 1);
        EXPECT_GT (glyphs[0], 0);

        juce::Path outline;
        // A glyph with an empty outline would pass the index check but draw nothing.
        EXPECT_TRUE (typeface->getOutlineForGlyph (glyphs[0], outline));
        EXPECT_FALSE (outline.isEmpty());
    }

    //==============================================================================
    // Direction of the pointer in one filmstrip frame, in degrees clockwise
    // from straight up, taken from the centroid of the frame's bright pixels.
    std::optional<double> pointerDegrees (const juce::Image& filmstrip, int frame, int frameSize)
    {
        // The frame is the square starting at row frame * frameSize. For example, frame 45 of
        // 250-pixel frames starts at y 11250.
        const juce::Image::BitmapData pixels (filmstrip, 0, frame * frameSize, frameSize, frameSize);
        double sumX = 0.0, sumY = 0.0;
        int count = 0;

        for (int y = 0; y < frameSize; ++y)
        {
            for (int x = 0; x < frameSize; ++x)
            {
                const auto colour = pixels.getPixelColour (x, y);

                // A bright pixel is near-opaque and near-white in every channel. The +0.5 takes
                // each pixel's centre.
                if (colour.getAlpha() > 200 && colour.getRed() > 200 && colour.getGreen() > 200 && colour.getBlue() > 200)
                {
                    sumX += x + 0.5;
                    sumY += y + 0.5;
                    ++count;
                }
            }
        }

        // Fewer than 50 bright pixels counts as no pointer found, rather than giving an angle from
        // a handful of pixels.
        if (count < 50)
            return std::nullopt;

        const auto centre = frameSize / 2.0;
        const auto dx = sumX / count - centre;
        const auto dy = sumY / count - centre;
        // Screen y grows downward, so -dy points up and atan2 (dx, -dy) is the angle clockwise
        // from up. A centroid left of and below the centre gives about -135 (seven o'clock), and
        // one right of centre on the middle row gives 90.
        return juce::radiansToDegrees (std::atan2 (dx, -dy));
    }

    TEST (EditorAssets, KnobPointerTurnsClockwiseFromSevenToFiveOClock)
    {
        // 45000 rows of 250-pixel square frames give 180 frames.
        const auto filmstrip = EditorAssets::decodeUncached (EditorAssets::knobFilmstrip());
        ASSERT_EQ (filmstrip.getHeight(), 45000);
        constexpr int frameSize = 250;

        struct Expected { int frame; double degrees; };
        // The frames span 270 degrees at 1.5 per frame from -135. Frame 45 is -67.5 and frame 90
        // is straight up, while frame 179 lands at 133.5, inside the 5-degree tolerance of 135.
        const Expected expected[] = { { 0, -135.0 }, { 45, -67.5 }, { 90, 0.0 }, { 135, 67.5 }, { 179, 135.0 } };

        for (const auto& e : expected)
        {
            SCOPED_TRACE (e.frame);
            const auto measured = pointerDegrees (filmstrip, e.frame, frameSize);
            ASSERT_TRUE (measured.has_value());
            EXPECT_NEAR (*measured, e.degrees, 5.0);

            // Each checked frame is also saved as its own snapshot, named by frame number, for
            // example knob-frame-90.
            EditorTestSupport::saveSnapshot (filmstrip.getClippedImage ({ 0, e.frame * frameSize, frameSize, frameSize }),
                                             "knob-frame-" + juce::String (e.frame));
        }
    }
} // namespace
