/*
 * Decodes the knob filmstrip and both Bypass pictures once, through the shared cache, when the
 * manager is built.
 */
#include "plugin/editor/ImageManager.h"

#include "plugin/editor/EditorAssets.h"

ImageManager::ImageManager()
    : knobFilmstrip (EditorAssets::decodeCached (EditorAssets::knobFilmstrip())),
      buttonLitImage (EditorAssets::decodeCached (EditorAssets::bypassLit())),
      buttonUnlitImage (EditorAssets::decodeCached (EditorAssets::bypassUnlit()))
{
}

ImageManager::~ImageManager() = default;
