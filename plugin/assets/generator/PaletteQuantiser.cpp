/*
 * Reduces an image to an indexed picture with at most 256 colours. Every pixel is reduced to an
 * ARGB key, and the distinct keys are counted in an ordered map. When there are no more than 256
 * distinct colours, each becomes its own entry. Otherwise a weighted median cut, measured in
 * premultiplied space, picks the entries. The palette is then sorted translucent-first and
 * deduplicated. Each distinct colour is mapped to its nearest entry, and the per-pixel keys, kept
 * in row-major order, are turned into indices through that map.
 */
#include "PaletteQuantiser.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

namespace AssetGenerator
{
    namespace
    {
        // Indices are stored as one byte, so 256 entries is the limit.
        constexpr std::size_t maxPaletteSize = 256;

        // A distinct colour of the picture with the number of pixels that
        // have it. `key` is the colour not premultiplied (alpha in the top
        // byte, every fully transparent pixel folded into 0); `channels` holds
        // red, green, blue and alpha premultiplied, the space in which
        // distances are measured, so that faint edge pixels count little.
        struct ColourCount
        {
            std::uint32_t key = 0;
            std::uint64_t count = 0;
            std::array<int, 4> channels {};
        };

        // Folding every fully transparent pixel into key 0 makes them one colour whatever their
        // RGB bits.
        std::uint32_t keyOf (juce::Colour colour)
        {
            if (colour.getAlpha() == 0)
                return 0;

            return colour.getARGB();
        }

        // Multiplies by alpha/255 with rounding. Red 200 at alpha 128 gives (25600 + 127) / 255 =
        // 100.
        std::array<int, 4> premultipliedChannels (std::uint32_t key)
        {
            const int alpha = (int) (key >> 24);
            const auto premultiply = [alpha] (std::uint32_t channel) { return ((int) channel * alpha + 127) / 255; };

            return { premultiply ((key >> 16) & 0xff), premultiply ((key >> 8) & 0xff), premultiply (key & 0xff), alpha };
        }

        // Inverse of premultipliedChannels with rounding. Alpha 0 yields a value-initialised
        // entry. Round trips can drift: 100 at alpha 128 gives (25500 + 64) / 128 = 199, not 200.
        // The clamp caps channels that exceed alpha.
        PaletteColour unpremultiplied (const std::array<int, 4>& channels)
        {
            const int alpha = channels[3];

            if (alpha <= 0)
                return {};

            const auto unpremultiply = [alpha] (int channel)
            {
                return (std::uint8_t) std::clamp ((channel * 255 + alpha / 2) / alpha, 0, 255);
            };

            return { unpremultiply (channels[0]), unpremultiply (channels[1]), unpremultiply (channels[2]), (std::uint8_t) alpha };
        }

        // A run [begin, end) of the colour list, cut further while the
        // palette has room.
        struct Box
        {
            std::size_t begin = 0;
            std::size_t end = 0;
            double spread = 0.0; // weighted squared error along `axis`
            int axis = 0;
        };

        // Finds the axis (red, green, blue, alpha) with the largest count-weighted squared
        // deviation from the mean. Ties keep the earlier axis. Boxes with fewer than two colours
        // get spread 0, so they are never chosen for splitting.
        void measure (Box& box, const std::vector<ColourCount>& colours)
        {
            box.spread = 0.0;
            box.axis = 0;

            if (box.end - box.begin < 2)
                return;

            for (int axis = 0; axis < 4; ++axis)
            {
                double weight = 0.0, sum = 0.0, sumOfSquares = 0.0;

                for (auto i = box.begin; i < box.end; ++i)
                {
                    const auto w = (double) colours[i].count;
                    const auto x = (double) colours[i].channels[(std::size_t) axis];
                    weight += w;
                    sum += w * x;
                    sumOfSquares += w * x * x;
                }

                // This equals sum of w·(x − mean)². For value 0 with count 1 and value 10 with
                // count 3: 300 − 30²/4 = 75.
                const auto spread = sumOfSquares - sum * sum / weight;

                if (spread > box.spread)
                {
                    box.spread = spread;
                    box.axis = axis;
                }
            }
        }

        // Splits a box at the weighted median of its widest axis; both halves
        // keep at least one colour.
        Box split (Box& box, std::vector<ColourCount>& colours)
        {
            const auto axis = (std::size_t) box.axis;
            // Sorting touches only this box's range. Boxes cover disjoint ranges, so the others
            // stay valid. Ties fall back to the key so the order is deterministic.
            std::sort (colours.begin() + (std::ptrdiff_t) box.begin,
                       colours.begin() + (std::ptrdiff_t) box.end,
                       [axis] (const ColourCount& a, const ColourCount& b)
                       {
                           if (a.channels[axis] != b.channels[axis])
                               return a.channels[axis] < b.channels[axis];

                           return a.key < b.key;
                       });

            std::uint64_t total = 0;

            for (auto i = box.begin; i < box.end; ++i)
                total += colours[i].count;

            std::uint64_t running = 0;
            // The cut is the first position where the lower part holds at least half the pixels.
            // The loop bounds keep at least one colour on each side. For counts 5, 1, 1, 1 (total
            // 8), 5·2 ≥ 8 already, so the cut falls after the first colour.
            auto cut = box.begin + 1;

            for (auto i = box.begin; i < box.end - 1; ++i)
            {
                running += colours[i].count;
                cut = i + 1;

                if (running * 2 >= total)
                    break;
            }

            // The original box shrinks in place to the lower half. The upper half is returned for
            // the caller to append, and both are measured again.
            Box upper { cut, box.end };
            box.end = cut;
            measure (box, colours);
            measure (upper, colours);
            return upper;
        }

        // Count-weighted average of the box's premultiplied channels, rounded to nearest. Every
        // box holds at least one colour with a count of at least one, so weight is never zero.
        std::array<int, 4> weightedMean (const Box& box, const std::vector<ColourCount>& colours)
        {
            std::array<double, 4> sums {};
            double weight = 0.0;

            for (auto i = box.begin; i < box.end; ++i)
            {
                const auto w = (double) colours[i].count;
                weight += w;

                for (std::size_t axis = 0; axis < 4; ++axis)
                    sums[axis] += w * colours[i].channels[axis];
            }

            std::array<int, 4> mean {};

            for (std::size_t axis = 0; axis < 4; ++axis)
                mean[axis] = (int) (sums[axis] / weight + 0.5);

            // Keep the colour channels within the alpha they are premultiplied by.
            for (std::size_t axis = 0; axis < 3; ++axis)
                mean[axis] = std::min (mean[axis], mean[3]);

            return mean;
        }

        // Takes the colour list by value because split reorders it. The loop keeps splitting the
        // box with the largest spread (the lowest index on ties) until there are 256 boxes or no
        // box has any spread. Each box yields one palette entry.
        std::vector<PaletteColour> medianCut (std::vector<ColourCount> colours)
        {
            std::vector<Box> boxes;
            boxes.push_back ({ 0, colours.size() });
            measure (boxes.front(), colours);

            while (boxes.size() < maxPaletteSize)
            {
                std::size_t widest = 0;

                for (std::size_t i = 1; i < boxes.size(); ++i)
                    if (boxes[i].spread > boxes[widest].spread)
                        widest = i;

                if (boxes[widest].spread <= 0.0)
                    break;

                boxes.push_back (split (boxes[widest], colours));
            }

            std::vector<PaletteColour> palette;

            for (const auto& box : boxes)
                palette.push_back (unpremultiplied (weightedMean (box, colours)));

            return palette;
        }

        // At most 4·255² = 260100, well within int.
        int squaredDistance (const std::array<int, 4>& a, const std::array<int, 4>& b)
        {
            int sum = 0;

            for (std::size_t axis = 0; axis < 4; ++axis)
            {
                const int d = a[axis] - b[axis];
                sum += d * d;
            }

            return sum;
        }

        // Same bit layout as the pixel keys, but without folding alpha-0 entries.
        std::uint32_t keyOf (const PaletteColour& colour)
        {
            return ((std::uint32_t) colour.alpha << 24) | ((std::uint32_t) colour.red << 16)
                 | ((std::uint32_t) colour.green << 8) | (std::uint32_t) colour.blue;
        }
    } // namespace

    // Counts the leading entries with alpha below 255 and stops at the first opaque one. It relies
    // on the translucent-first ordering made when the image was quantised.
    int PaletteImage::countTranslucentEntries() const
    {
        int count = 0;

        while (count < (int) palette.size() && palette[(std::size_t) count].alpha < 255)
            ++count;

        return count;
    }

    PaletteImage quantiseToPalette (const juce::Image& image)
    {
        PaletteImage result;
        result.width = image.getWidth();
        result.height = image.getHeight();

        const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);

        std::vector<std::uint32_t> keys;
        keys.reserve ((std::size_t) result.width * (std::size_t) result.height);

        // An ordered map gives the colour list ascending key order, so the median cut and the
        // palette are the same on every run.
        std::map<std::uint32_t, std::uint64_t> histogram;

        for (int y = 0; y < result.height; ++y)
        {
            for (int x = 0; x < result.width; ++x)
            {
                const auto key = keyOf (pixels.getPixelColour (x, y));
                keys.push_back (key);
                ++histogram[key];
            }
        }

        std::vector<ColourCount> colours;
        colours.reserve (histogram.size());

        for (const auto& [key, count] : histogram)
            colours.push_back ({ key, count, premultipliedChannels (key) });

        std::vector<PaletteColour> palette;

        // Even exact palettes pass through the premultiply round trip, so a translucent entry can
        // shift slightly from its pixels.
        if (colours.size() <= maxPaletteSize)
        {
            for (const auto& colour : colours)
                palette.push_back (unpremultiplied (colour.channels));
        }
        else
        {
            palette = medianCut (colours);
        }

        // Translucent entries first (for a short transparency table), then by colour.
        std::sort (palette.begin(), palette.end(), [] (const PaletteColour& a, const PaletteColour& b)
        {
            const bool aOpaque = a.alpha == 255, bOpaque = b.alpha == 255;

            if (aOpaque != bOpaque)
                return ! aOpaque;

            return keyOf (a) < keyOf (b);
        });

        // Entries that rounded to the same colour are adjacent after the sort, because opacity
        // follows from the alpha byte of the key. Only one of each is kept.
        palette.erase (std::unique (palette.begin(), palette.end(),
                                    [] (const PaletteColour& a, const PaletteColour& b) { return keyOf (a) == keyOf (b); }),
                       palette.end());

        // Palette entries are premultiplied again so they are compared in the same space as the
        // picture's colours.
        std::vector<std::array<int, 4>> paletteChannels;

        for (const auto& entry : palette)
            paletteChannels.push_back (premultipliedChannels (keyOf (entry)));

        // Nearest entries are found once per distinct colour, not per pixel. Ties keep the lower
        // index. The index fits a byte because the palette has at most 256 entries.
        std::map<std::uint32_t, std::uint8_t> nearest;

        for (const auto& colour : colours)
        {
            std::size_t best = 0;
            int bestDistance = std::numeric_limits<int>::max();

            for (std::size_t i = 0; i < paletteChannels.size(); ++i)
            {
                const auto distance = squaredDistance (colour.channels, paletteChannels[i]);

                if (distance < bestDistance)
                {
                    bestDistance = distance;
                    best = i;
                }
            }

            nearest[colour.key] = (std::uint8_t) best;
        }

        result.indices.reserve (keys.size());

        // Neighbouring pixels mostly share a colour: look each run up once.
        std::uint32_t lastKey = keys.empty() ? 0 : keys.front();
        // The conditionals avoid calling front() on an empty image; then the loop adds nothing and
        // indices stays empty.
        std::uint8_t lastIndex = keys.empty() ? 0 : nearest[lastKey];

        for (const auto key : keys)
        {
            if (key != lastKey)
            {
                lastKey = key;
                lastIndex = nearest[key];
            }

            result.indices.push_back (lastIndex);
        }

        // The palette is moved in only after the indices are built, since the loops above read it.
        result.palette = std::move (palette);
        return result;
    }
} // namespace AssetGenerator
