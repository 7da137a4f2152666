/*
 * Turns a PaletteImage into an indexed PNG through libpng. writePalettePng first checks the image,
 * copies the palette into libpng's colour and alpha arrays, and builds one row pointer per line
 * into the index buffer without copying it. It then opens the file with C stdio and hands
 * everything to writeRows, the only place libpng can jump back to on error. The libpng structs are
 * destroyed and the file closed whatever happened, and the close result counts toward success.
 */
#include "PalettePngWriter.h"

#include <png.h>

#include <cstdio>

namespace AssetGenerator
{
    namespace
    {
        // libpng reports fatal errors by jumping back to the setjmp in
        // writeRows; nothing between the two owns a resource.
        void onPngWarning (png_structp, png_const_charp) {}

        // Writes the whole image; returns false when libpng gave up. Kept free
        // of objects with destructors because of the setjmp.
        bool writeRows (png_structp png, png_infop info, const PaletteImage& image, bool withTransparency,
                        png_color* colours, png_byte* alphas, png_bytep* rows)
        {
            // setjmp returns non-zero only when libpng jumps back after a fatal error; the
            // function then reports failure.
            if (setjmp (png_jmpbuf (png)))
                return false;

            // Bit depth 8 means each pixel is one palette index byte, which matches the row layout
            // of image.indices.
            png_set_IHDR (png, info, (png_uint_32) image.width, (png_uint_32) image.height, 8,
                          PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                          PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

            png_set_PLTE (png, info, colours, (int) image.palette.size());

            // The transparency table covers only the leading palette entries up to the first
            // opaque one; later entries default to opaque. For alphas [0, 128, 255, 255], two
            // alpha values are written.
            const int translucent = image.countTranslucentEntries();

            if (withTransparency && translucent > 0)
                png_set_tRNS (png, info, alphas, translucent, nullptr);

            // Maximum zlib compression, and libpng may choose among all row filters.
            png_set_compression_level (png, 9);
            png_set_filter (png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);

            png_write_info (png, info);
            png_write_image (png, rows);
            png_write_end (png, nullptr);
            return true;
        }
    } // namespace

    bool writePalettePng (const PaletteImage& image, bool withTransparency, const juce::File& file)
    {
        // An empty palette or one over 256 entries cannot be indexed by a byte, and the index
        // count must be exactly width times height.
        if (image.palette.empty() || image.palette.size() > 256
            || image.indices.size() != (std::size_t) image.width * (std::size_t) image.height)
            return false;

        std::vector<png_color> colours;
        std::vector<png_byte> alphas;

        for (const auto& entry : image.palette)
        {
            colours.push_back ({ entry.red, entry.green, entry.blue });
            alphas.push_back (entry.alpha);
        }

        // Each row pointer points into the image's own index buffer; the const_cast only satisfies
        // libpng's non-const parameter type.
        std::vector<png_bytep> rows;

        for (int y = 0; y < image.height; ++y)
            rows.push_back (const_cast<png_bytep> (image.indices.data() + (std::size_t) y * (std::size_t) image.width));

        file.deleteFile();
        FILE* out = std::fopen (file.getFullPathName().toRawUTF8(), "wb");

        if (out == nullptr)
            return false;

        // With no custom error function, libpng's default error handling jumps to the setjmp in
        // writeRows; the warning handler discards warnings.
        auto* png = png_create_write_struct (PNG_LIBPNG_VER_STRING, nullptr, nullptr, onPngWarning);
        auto* info = png != nullptr ? png_create_info_struct (png) : nullptr;

        bool ok = false;

        if (info != nullptr)
        {
            png_init_io (png, out);
            ok = writeRows (png, info, image, withTransparency, colours.data(), alphas.data(), rows.data());
        }

        // Destroys the write struct, and the info struct only if it was created.
        png_destroy_write_struct (&png, info != nullptr ? &info : nullptr);
        // The file is closed even after a failed write, and a failing close turns an otherwise
        // good write into failure.
        ok = (std::fclose (out) == 0) && ok;
        return ok;
    }
} // namespace AssetGenerator
