// What a conversion does with the picture's colour profile, decided by the target format.
#pragma once
#include <cstdint>
#include <string>

class TImageIO;

// keep: a target that can hold a profile gets the pixels and the profile unchanged; any
// other target gets the pixels converted to sRGB, so that they look the same without it.
// srgb: every picture with a profile other than sRGB is converted to sRGB, and no target
// gets a profile.
enum TColourMode : uint8_t { cmKeep = 0, cmSrgb };

// "keep" and "srgb".
bool ParseColourMode(const std::string& text, TColourMode& mode);
std::string ColourModeName(TColourMode mode);

// Brings io's loaded picture and its record's profile to what the mode asks for a picture
// saved as targetPath (its extension names the format). A profile that cannot be used is
// dropped and note tells so ("damaged colour profile ignored"); otherwise note is left
// alone. Calls io.Params.PixelsChanged() when it changes the pixels.
void ManageColour(TImageIO& io, TColourMode mode, const std::string& targetPath, std::string& note);
